// The port-80 server of HTTP-01: answers the authority's token requests, 404 otherwise.
#include "CertManager.h"
#include "AcmeMessages.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <sys/socket.h>

#include <atomic>
#include <cerrno>

namespace rv::acme {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using net::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kPrefix = "/.well-known/acme-challenge/";

// Opens, binds and listens with a close-on-exec descriptor.
error_code openAcceptor(tcp::acceptor& acceptor, const tcp::endpoint& ep) {
  // On failure the acceptor is left closed, so the caller can pass the same object in again with
  // another endpoint.
  error_code ec;
  int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return error_code(errno, boost::system::system_category());
  acceptor.assign(ep.protocol(), fd, ec);
  // A failed assign has not taken the descriptor over, so it must be closed by hand here. After a
  // successful assign the acceptor owns it and closes it.
  if (ec) {
    ::close(fd);
    return ec;
  }
  // The options must be set before bind. Clearing v6_only lets one IPv6 socket on the wildcard
  // address also take IPv4 clients, and reuse_address lets a restarted process bind while old
  // connections linger in TIME_WAIT.
  if (ep.protocol() == tcp::v6()) acceptor.set_option(net::ip::v6_only(false), ec);
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) acceptor.close();
  return ec;
}

}  // namespace

// Held by shared_ptr because its coroutines outlive the call that starts them: each running
// exchange keeps a reference. They may therefore still use io and manager after the
// ChallengeServer is destroyed, and both are plain references that must stay valid until then.
struct ChallengeServer::Impl : std::enable_shared_from_this<Impl> {
  Impl(net::io_context& ctx, CertManager& m) : io(ctx), manager(m), acceptor(ctx) {}

  net::awaitable<void> serve(std::shared_ptr<tcp::socket> sock) {
    // 20 seconds for the whole exchange; the deadline closes the socket.
    net::steady_timer deadline(io, 20s);
    // The handler owns a share of the socket, so closing it is valid whenever the timer fires. The
    // close makes a pending read or write complete with an error, which ends the coroutine.
    deadline.async_wait([sock](error_code e) {
      if (e) return;
      error_code ignored;
      sock->close(ignored);
    });
    // Cancels the timer on every way out of the coroutine. The handler then runs with an error
    // code, returns at once and drops its share of the socket.
    struct Cancel {
      net::steady_timer& t;
      ~Cancel() { t.cancel(); }
    } cancelDeadline{deadline};

    beast::flat_buffer buf;
    http::request_parser<http::empty_body> parser;
    // A header above 8192 bytes fails the read, and a failed read ends the exchange without a
    // response.
    parser.header_limit(8192);
    error_code ec;
    co_await http::async_read(*sock, buf, parser, net::redirect_error(net::use_awaitable, ec));
    if (ec) co_return;
    const auto& req = parser.get();
    std::string_view target(req.target().data(), req.target().size());
    std::optional<std::string> answer;
    // The prefix test must come first: substr(28) throws on a target shorter than the 28-character
    // prefix, while substr(0, 28) merely returns less. A token that validToken refuses never
    // reaches the manager and gets the same 404 as an unknown one.
    if (target.substr(0, kPrefix.size()) == kPrefix && validToken(target.substr(kPrefix.size())))
      answer = manager.http01(target.substr(kPrefix.size()));
    http::response<http::string_body> res{answer ? http::status::ok : http::status::not_found, req.version()};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = answer ? *answer : "404 page not found\n";
    // One request per connection, so the response announces the close. prepare_payload derives
    // Content-Length from the body and has to follow its assignment.
    res.keep_alive(false);
    res.prepare_payload();
    co_await http::async_write(*sock, res, net::redirect_error(net::use_awaitable, ec));
    sock->shutdown(tcp::socket::shutdown_both, ec);
  }

  net::awaitable<void> acceptLoop(std::function<void(const std::string&)> onStopped) {
    error_code ec;
    for (;;) {
      co_await acceptor.async_wait(tcp::acceptor::wait_read, net::redirect_error(net::use_awaitable, ec));
      if (ec) break;
      // accept4: Asio's own accept leaves the descriptor inheritable.
      int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        // These errors leave the listening socket usable, for example when a client gave up
        // between the readiness event and accept4. Other errors end the loop and are reported
        // below.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED ||
            errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
          continue;
        ec = error_code(errno, boost::system::system_category());
        break;
      }
      auto sock = std::make_shared<tcp::socket>(io);
      sock->assign(acceptor.local_endpoint().protocol(), fd, ec);
      // As in openAcceptor, a descriptor that was not adopted is still ours to close.
      if (ec) {
        ::close(fd);
        continue;
      }
      // Each connection runs in its own coroutine, so a slow client does not hold up accepting. An
      // exception ends that one exchange only.
      net::co_spawn(
          io,
          [self = shared_from_this(), sock]() -> net::awaitable<void> {
            try {
              co_await self->serve(sock);
            } catch (const std::exception&) {
            }
          },
          net::detached);
    }
    if (onStopped && !closing) onStopped(ec.message());
  }

  net::io_context& io;
  CertManager& manager;
  tcp::acceptor acceptor;
  std::atomic<bool> closing{false};  // the owner is gone: the end is no error
};

ChallengeServer::ChallengeServer(net::io_context& io, CertManager& manager)
    : impl_(std::make_shared<Impl>(io, manager)) {}

ChallengeServer::~ChallengeServer() {
  // The flag has to be set before the close is posted: the close aborts the pending wait, and
  // acceptLoop would otherwise report an ordinary shutdown through onStopped. Posting closes the
  // acceptor from a handler of the io_context, and the captured impl keeps it alive until then.
  impl_->closing = true;
  net::post(impl_->io, [impl = impl_] {
    error_code ignored;
    impl->acceptor.close(ignored);
  });
}

bool ChallengeServer::listen(const std::string& host, unsigned short port, std::string& error) {
  error_code ec;
  // An empty host means all addresses: first the IPv6 wildcard, then the IPv4 one if that fails,
  // as on a machine without IPv6. When both fail, the error text is that of the IPv4 attempt. Any
  // other host must be an address literal, since make_address resolves no names.
  if (host.empty()) {
    ec = openAcceptor(impl_->acceptor, tcp::endpoint(tcp::v6(), port));
    if (ec) ec = openAcceptor(impl_->acceptor, tcp::endpoint(tcp::v4(), port));
  } else {
    auto addr = net::ip::make_address(host, ec);
    if (!ec) ec = openAcceptor(impl_->acceptor, tcp::endpoint(addr, port));
  }
  if (ec) error = "listen " + host + ":" + std::to_string(port) + ": " + ec.message();
  return !ec;
}

unsigned short ChallengeServer::port() const {
  // Gives 0 while nothing is bound. After listening on port 0 it gives the port the system picked.
  error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void ChallengeServer::run(std::function<void(const std::string& error)> onStopped) {
  // onStopped is copied into acceptLoop, so the handler here can still call it when the loop ends
  // by an exception.
  net::co_spawn(
      impl_->io,
      [impl = impl_, onStopped = std::move(onStopped)]() -> net::awaitable<void> {
        try {
          co_await impl->acceptLoop(onStopped);
        } catch (const std::exception& e) {
          if (onStopped && !impl->closing) onStopped(e.what());
        }
      },
      net::detached);
}

}  // namespace rv::acme
