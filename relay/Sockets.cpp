/*
 * Creates, accepts and connects TCP sockets through direct system calls that set close-on-exec and
 * non-blocking as the descriptor is made, then assigns it to an Asio object. Until that assignment
 * succeeds the descriptor belongs to this code, which closes it on failure; afterwards the Asio
 * object owns it.
 */
#include "Sockets.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace rv {

namespace net = boost::asio;
using boost::system::error_code;

namespace {
int newSocket(const tcp& p, error_code& ec) {
  int fd = ::socket(p.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (fd < 0) ec = error_code(errno, boost::system::system_category());
  return fd;
}
}  // namespace

bool openCloexec(tcp::acceptor& acc, const tcp& protocol, error_code& ec) {
  int fd = newSocket(protocol, ec);
  if (fd < 0) return false;
  acc.assign(protocol, fd, ec);
  if (ec) ::close(fd);
  return !ec;
}

net::awaitable<tcp::socket> acceptCloexec(tcp::acceptor& acc, tcp::socket::executor_type ex, error_code& ec) {
  tcp::socket sock(std::move(ex));
  for (;;) {
    ec = {};
    int fd = ::accept4(acc.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      sock.assign(acc.local_endpoint(ec).protocol(), fd, ec);
      if (ec) ::close(fd);
      co_return sock;
    }
    // Nothing ready yet, a signal, or a peer that left before being accepted: wait until the
    // listener is readable and try again. Another errno ends the call with an unopened socket.
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
      ec = error_code(errno, boost::system::system_category());
      co_return sock;
    }
    co_await acc.async_wait(tcp::acceptor::wait_read, net::redirect_error(net::use_awaitable, ec));
    if (ec) co_return sock;
  }
}

net::awaitable<void> connectCloexec(tcp::socket& s, const tcp::endpoint& ep, error_code& ec) {
  error_code ignored;
  s.close(ignored);
  ec = {};
  int fd = newSocket(ep.protocol(), ec);
  if (fd < 0) co_return;
  s.assign(ep.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    co_return;
  }
  co_await s.async_connect(ep, net::redirect_error(net::use_awaitable, ec));
}

net::awaitable<void> connectCloexec(tcp::socket& s, const tcp::resolver::results_type& addrs, error_code& ec) {
  // This is the result for an empty list; otherwise each attempt overwrites it.
  ec = net::error::host_not_found;
  for (const auto& entry : addrs) {
    co_await connectCloexec(s, entry.endpoint(), ec);
    // A cancelled attempt, or a socket left closed, ends the loop instead of moving on to the next
    // address.
    if (!ec || ec == net::error::operation_aborted || !s.is_open()) co_return;
  }
}

}  // namespace rv
