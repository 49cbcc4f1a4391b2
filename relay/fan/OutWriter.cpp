/*
 * Waits on an out's queue: the loops here sleep on one shared event and check their own condition
 * again after waking, since a wake says only that something changed.
 */
#include "OutWriter.h"

namespace rv {

namespace net = boost::asio;
using boost::system::error_code;

net::awaitable<void> OutWriter::waitChange(std::chrono::steady_clock::time_point until) {
  // The out's event has one timer for every waiter; a bounded wait adds its own timer
  // that wakes the event when time is up.
  net::steady_timer t(changed_.executor(), until);
  t.async_wait([this](error_code ec) {
    if (!ec) changed_.notify();
  });
  co_await changed_.wait();
  t.cancel();
}

net::awaitable<void> OutWriter::finished() {
  while (!ended_) co_await changed_.wait();
}

net::awaitable<bool> OutWriter::must(relay::WsMsg m, std::chrono::milliseconds wait) {
  auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (out->closed() || out->ending()) co_return false;
    // Tried before the clock is checked, so a `wait` of zero still gets one attempt.
    if (out->pushOwn(m)) co_return true;
    if (std::chrono::steady_clock::now() >= until) break;
    co_await waitChange(until);
  }
  out->close();
  co_return false;
}

net::awaitable<bool> OutWriter::send(relay::WsMsg m) {
  if (!out->pushOwn(m)) co_return false;
  // Read before any suspension, so no later message is counted: if this is 7, the loop waits until
  // 7 are written.
  auto mine = out->messagesQueued();
  while (out->messagesWritten() < mine && !out->closed()) co_await changed_.wait();
  // An out that has closed by now gives false even if the message was written.
  co_return out->messagesWritten() >= mine && !out->closed();
}

net::awaitable<void> OutWriter::closeSoon() {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (out->queued() > 0 && !out->closed() && std::chrono::steady_clock::now() < until) co_await waitChange(until);
  out->close();
}

}  // namespace rv
