#include "FanOut.h"

#include <algorithm>
#include <limits>

namespace rv::relay {

Out::Out(std::function<void()> onClose) : onClose_(std::move(onClose)) {}

bool Out::offer(const WsMsg& m, std::size_t limit, std::size_t maxMessages) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    if (done_.load()) return false;
    std::size_t q = queued_.load();
    // A single message over its limit still goes when nothing waits before it.
    if (q > 0 && q + m.size() > limit) return false;
    if (q_.size() >= std::min(maxMessages, kOutMaxMessages)) return false;
    queued_ += m.size();
    totalQueued_ += m.size();
    ++messagesQueued_;
    q_.push_back(m);
    wake = wake_;
  }
  if (wake) wake();
  return true;
}

bool Out::pushOwn(const WsMsg& m) {
  // No byte limit: only a closed out or a full message count refuses.
  return offer(m, std::numeric_limits<std::size_t>::max());
}

std::optional<WsMsg> Out::next() {
  // No wake here: what a waiter waits for (room, its message gone, an empty queue) is
  // told by written(), which follows every message taken.
  std::lock_guard lock(mu_);
  if (done_.load() || q_.empty()) return std::nullopt;
  std::optional<WsMsg> m = std::move(q_.front());
  q_.pop_front();
  return m;
}

void Out::written(std::size_t bytes) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    queued_ -= bytes;
    totalWritten_ += bytes;
    ++messagesWritten_;
    wake = wake_;
  }
  if (wake) wake();
}

void Out::setWake(std::function<void()> wake) {
  std::lock_guard lock(mu_);
  wake_ = std::move(wake);
}

std::size_t Out::count() const {
  std::lock_guard lock(mu_);
  return q_.size();
}

void Out::close() {
  std::function<void()> onClose, wake;
  {
    std::lock_guard lock(mu_);
    if (done_.exchange(true)) return;
    onClose = std::move(onClose_);
    wake = wake_;
  }
  if (onClose) onClose();
  if (wake) wake();
}

}  // namespace rv::relay
