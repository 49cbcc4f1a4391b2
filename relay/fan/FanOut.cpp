#include "FanOut.h"

#include <algorithm>
#include <limits>

namespace rv::relay {

namespace {
constexpr std::size_t kRingFirst = 4;
constexpr std::size_t kRingKept = 16;  // a bigger ring is given back once empty
}  // namespace

Out::Out(std::function<void()> onClose) : onClose_(std::move(onClose)) {}

void Out::push(const WsMsg& m) {
  if (size_ == ring_.size()) {
    std::vector<WsMsg> bigger(std::max(kRingFirst, ring_.size() * 2));
    for (std::size_t i = 0; i < size_; ++i) bigger[i] = std::move(ring_[(head_ + i) % ring_.size()]);
    ring_ = std::move(bigger);
    head_ = 0;
  }
  ring_[(head_ + size_) % ring_.size()] = m;
  ++size_;
}

WsMsg Out::pop() {
  WsMsg m = std::move(ring_[head_]);
  head_ = (head_ + 1) % ring_.size();
  if (--size_ == 0 && ring_.size() > kRingKept) drop();
  return m;
}

void Out::drop() {
  std::vector<WsMsg>().swap(ring_);
  head_ = size_ = 0;
}

bool Out::offer(const WsMsg& m, std::size_t limit, std::size_t maxMessages) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    if (done_.load() || ending_.load()) return false;
    std::size_t q = queued_.load();
    // A single message over its limit still goes when nothing waits before it.
    if (q > 0 && q + m.size() > limit) return false;
    if (size_ >= std::min(maxMessages, kOutMaxMessages)) return false;
    queued_ += m.size();
    totalQueued_ += m.size();
    ++messagesQueued_;
    if (size_ == 0 && idle_ && direct_) {
      bool whole = false;
      std::size_t sent = direct_(m, whole);
      if (whole) {
        queued_ -= m.size();
        totalWritten_ += m.size();
        ++messagesWritten_;
        return true;
      }
      frontSent_ = sent;
    }
    idle_ = false;
    push(m);
    wake = wake_;
  }
  if (wake) wake();
  return true;
}

bool Out::finish(const WsMsg& last) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    if (done_.load() || ending_.exchange(true)) return false;
    // A message partly sent already stays: the close frame may only follow a whole frame.
    std::optional<WsMsg> started;
    if (size_ > 0 && frontSent_ > 0) started = pop();
    while (size_ > 0) queued_ -= pop().size();
    drop();
    if (started) push(*started);
    queued_ += last.size();
    totalQueued_ += last.size();
    ++messagesQueued_;
    push(last);
    wake = wake_;
  }
  if (wake) wake();
  return true;
}

bool Out::pushOwn(const WsMsg& m) {
  // No byte limit: only a closed out or a full message count refuses.
  return offer(m, std::numeric_limits<std::size_t>::max());
}

std::optional<WsMsg> Out::next(std::size_t* sent) {
  // No wake here: what a waiter waits for (room, its message gone, an empty queue) is
  // told by written(), which follows every message taken.
  std::lock_guard lock(mu_);
  if (done_.load()) return std::nullopt;
  if (size_ == 0) {
    idle_ = true;
    return std::nullopt;
  }
  idle_ = false;
  if (sent) *sent = frontSent_;
  frontSent_ = 0;
  return pop();
}

void Out::setDirect(Direct direct) {
  std::lock_guard lock(mu_);
  direct_ = std::move(direct);
  idle_ = false;
}

void Out::written(std::size_t bytes) {
  std::function<void()> wake;
  bool last = false;
  {
    std::lock_guard lock(mu_);
    queued_ -= bytes;
    totalWritten_ += bytes;
    ++messagesWritten_;
    wake = wake_;
    last = ending_.load() && size_ == 0;
  }
  if (last) {
    // Closed without `onClose`: the connection's owner ends it after the last message.
    std::lock_guard lock(mu_);
    done_ = true;
    onClose_ = nullptr;
  }
  if (wake) wake();
}

void Out::setWake(std::function<void()> wake) {
  std::lock_guard lock(mu_);
  wake_ = std::move(wake);
}

std::size_t Out::count() const {
  std::lock_guard lock(mu_);
  return size_;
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
