/*
 * Posts a form over HTTP or HTTPS on a fresh connection and returns status, body and any error in
 * one HttpReply. postForm resolves, connects, does the TLS handshake if needed and hands the
 * stream to exchange, which works on either kind. The steps write their errors to r.ec, and a set
 * error skips the steps after it. A timer closes the shared socket to break off a pending connect,
 * handshake or transfer.
 */
#include "HttpClient.h"

#include "Sockets.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <openssl/x509v3.h>

namespace rv {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using net::ip::tcp;
using boost::system::error_code;

// Covers the certificate chain only; the name is checked per connection through prepareClientTls,
// which must run before the handshake.
void configureClientTls(net::ssl::context& ctx) {
  ctx.set_default_verify_paths();
  ctx.set_verify_mode(net::ssl::verify_peer);
}

bool prepareClientTls(SSL* ssl, const std::string& host) {
  if (!SSL_set_tlsext_host_name(ssl, host.c_str())) return false;
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  error_code ec;
  net::ip::make_address(host, ec);
  if (!ec) return X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
  return X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0) == 1;
}

namespace {

template <class Stream>
net::awaitable<void> exchange(Stream& s, const Url& url, const std::string& form, std::size_t bodyLimit, HttpReply& r) {
  // An empty path becomes "/", so a query of "a=1" alone gives "/?a=1"; 11 means HTTP/1.1.
  http::request<http::string_body> req{http::verb::post, (url.path.empty() ? "/" : url.path) +
                                                             (url.rawQuery.empty() ? "" : "?" + url.rawQuery), 11};
  req.set(http::field::host, url.host);
  req.set(http::field::content_type, "application/x-www-form-urlencoded");
  req.set(http::field::user_agent, "rvrelay");
  req.body() = form;
  req.prepare_payload();
  co_await http::async_write(s, req, net::redirect_error(net::use_awaitable, r.ec));
  if (r.ec) co_return;
  beast::flat_buffer buf;
  http::response_parser<http::string_body> p;
  p.body_limit(bodyLimit);
  co_await http::async_read(s, buf, p, net::redirect_error(net::use_awaitable, r.ec));
  if (r.ec == http::error::body_limit) r.ec = {};  // the body is cut at the limit
  // Also reached after a failed read, so status and body count only when ec is clear.
  r.status = p.get().result_int();
  r.body = std::move(p.get().body());
}

}  // namespace

net::awaitable<HttpReply> postForm(net::any_io_executor ex, net::ssl::context& tls, const Url& url, std::string form,
                                   std::chrono::milliseconds timeout, std::size_t bodyLimit) {
  HttpReply r;
  bool https = url.scheme == "https";
  std::string port = url.port.empty() ? (https ? "443" : "80") : url.port;
  // Shared with the deadline's handler, which may run after this frame is gone.
  struct Guard {
    explicit Guard(net::any_io_executor ex) : sock(ex) {}
    tcp::socket sock;
    bool timedOut = false;
  };
  auto g = std::make_shared<Guard>(ex);
  tcp::socket& sock = g->sock;
  bool& timedOut = g->timedOut;
  // Wraps the socket by reference, so closing it from the timer also fails pending TLS operations.
  net::ssl::stream<tcp::socket&> tlsStream(sock, tls);
  net::steady_timer deadline(ex, timeout);
  deadline.async_wait([g](error_code ec) {
    if (ec) return;
    g->timedOut = true;
    error_code ignored;
    g->sock.close(ignored);
  });
  tcp::resolver resolver(ex);
  auto addrs = co_await resolver.async_resolve(url.hostname, port, net::redirect_error(net::use_awaitable, r.ec));
  // Closing the socket does not end a name lookup, so the flag keeps a late one from going on to
  // connect.
  if (!r.ec && !timedOut) {
    co_await connectCloexec(sock, addrs, r.ec);
  }
  if (!r.ec && !timedOut) {
    if (https) {
      if (!prepareClientTls(tlsStream.native_handle(), url.hostname)) r.ec = net::error::invalid_argument;
      if (!r.ec)
        co_await tlsStream.async_handshake(net::ssl::stream_base::client, net::redirect_error(net::use_awaitable, r.ec));
      if (!r.ec) co_await exchange(tlsStream, url, form, bodyLimit, r);
    } else {
      co_await exchange(sock, url, form, bodyLimit, r);
    }
  }
  deadline.cancel();
  // The closed socket makes the pending step fail with some other error; the caller gets timed_out
  // instead.
  if (timedOut) r.ec = net::error::timed_out;
  error_code ignored;
  sock.close(ignored);
  co_return r;
}

}  // namespace rv
