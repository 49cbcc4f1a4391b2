/*
 * Queues outgoing messages between producers and a writer, bounded by message count and, in offer,
 * by bytes. Producers add through offer, must or pushOwn; the wake callback alerts the writer,
 * which takes messages with next and reports them with written. Closing is final: after it nothing
 * is queued or handed out.
 */
#include "FanOut.h"

#include <limits>

namespace rv::relay {

Out::Out(std::function<void()> onClose) : onClose_(std::move(onClose)) {}

bool Out::offer(const WsMsg& m, std::size_t limit) {
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    if (done_.load()) return false;
    // queued_ falls in written, not in next, so a message being sent still counts. With a limit of
    // 100 and 80 queued, 30 more are refused.
    std::size_t q = queued_.load();
    // A single message over its limit still goes when nothing waits before it.
    if (q > 0 && q + m.size() > limit) return false;
    if (q_.size() >= kOutMaxMessages) return false;
    queued_ += m.size();
    totalQueued_ += m.size();
    q_.push_back(m);
    wake = wake_;
  }
  if (wake) wake();
  return true;
}

bool Out::must(const WsMsg& m, std::chrono::milliseconds wait) {
  std::function<void()> wake;
  {
    std::unique_lock lock(mu_);
    if (done_.load()) return false;
    // Counted before the wait, so offer sees these bytes meanwhile; both failing paths take them
    // off again.
    queued_ += m.size();
    bool room = room_.wait_for(lock, wait, [&] { return done_.load() || q_.size() < kOutMaxMessages; });
    if (done_.load()) {
      queued_ -= m.size();
      return false;
    }
    if (!room) {
      queued_ -= m.size();
      // close locks mu_ itself, so it is released first.
      lock.unlock();
      close();
      return false;
    }
    totalQueued_ += m.size();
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
  std::lock_guard lock(mu_);
  if (done_.load() || q_.empty()) return std::nullopt;
  WsMsg m = std::move(q_.front());
  q_.pop_front();
  room_.notify_all();
  return m;
}

void Out::written(std::size_t bytes) {
  queued_ -= bytes;
  totalWritten_ += bytes;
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
  // Both callbacks run after the lock is gone, so they may call back into this object; onClose_
  // runs at most once.
  std::function<void()> onClose, wake;
  {
    std::lock_guard lock(mu_);
    if (done_.exchange(true)) return;
    onClose = std::move(onClose_);
    wake = wake_;
    room_.notify_all();
  }
  if (onClose) onClose();
  if (wake) wake();
}

}  // namespace rv::relay
