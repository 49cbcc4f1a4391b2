// "Something to do" on one executor: the one primitive the relay's tasks wait on instead
// of polling a flag. A waiter re-checks its condition after every wake, so a notify
// before the wait starts is never lost; one notify wakes every waiter.
#pragma once
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace rv {

class Event {
 public:
  explicit Event(boost::asio::any_io_executor ex) : t_(std::move(ex)) {
    t_.expires_at(boost::asio::steady_timer::time_point::max());
  }
  boost::asio::awaitable<void> wait() {
    boost::system::error_code ec;
    ++waiting_;
    co_await t_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    --waiting_;
  }
  // With nobody waiting there is nothing to wake (a waiter checks its condition before
  // it waits, on the same executor), so the timer is left alone.
  void notify() {
    if (waiting_ > 0) t_.cancel();
  }
  boost::asio::any_io_executor executor() { return t_.get_executor(); }

 private:
  boost::asio::steady_timer t_;
  int waiting_ = 0;
};

// A task's end, awaited by the task that must outlive it.
class Done {
 public:
  explicit Done(boost::asio::any_io_executor ex) : ev_(std::move(ex)) {}
  void set() {
    done_ = true;
    ev_.notify();
  }
  bool isSet() const { return done_; }
  boost::asio::awaitable<void> wait() {
    while (!done_) co_await ev_.wait();
  }

 private:
  Event ev_;
  bool done_ = false;
};

}  // namespace rv
