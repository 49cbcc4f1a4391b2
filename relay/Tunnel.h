// Copies bytes both ways between two streams until either side ends, then closes both.
#pragma once
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <memory>
#include <vector>

namespace rv {

template <class From, class To>
boost::asio::awaitable<void> copyStream(From& from, To& to, std::size_t chunk = 64 * 1024) {
  namespace net = boost::asio;
  std::vector<char> buf(chunk);
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await from.async_read_some(net::buffer(buf), net::redirect_error(net::use_awaitable, ec));
    if (n > 0) {
      boost::system::error_code wec;
      co_await net::async_write(to, net::buffer(buf.data(), n), net::redirect_error(net::use_awaitable, wec));
      if (wec) co_return;
    }
    if (ec) co_return;
  }
}

// Runs a→b on a task of its own and b→a here; the first to end closes both (closeA,
// closeB), and the call returns only when both copies are done, since they use a and b.
template <class A, class B, class CloseA, class CloseB>
boost::asio::awaitable<void> tunnel(A& a, B& b, CloseA closeA, CloseB closeB) {
  namespace net = boost::asio;
  auto ex = co_await net::this_coro::executor;
  struct Done {
    explicit Done(net::any_io_executor ex) : t(ex) { t.expires_at(net::steady_timer::time_point::max()); }
    net::steady_timer t;
    bool finished = false;
  };
  auto done = std::make_shared<Done>(ex);
  net::co_spawn(ex, copyStream(a, b), [done, closeA, closeB](std::exception_ptr) mutable {
    done->finished = true;
    closeA();
    closeB();
    done->t.cancel();
  });
  try {
    co_await copyStream(b, a);
  } catch (...) {
  }
  closeA();
  closeB();
  while (!done->finished) {
    boost::system::error_code ec;
    co_await done->t.async_wait(net::redirect_error(net::use_awaitable, ec));
  }
}

}  // namespace rv
