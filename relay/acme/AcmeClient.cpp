/*
 * Talks to an ACME certificate authority over HTTPS, with a new TLS connection for each request
 * and a signed body for each POST. open has to succeed before callers use post, because it loads
 * the directory that names the nonce URL and learns the account URL that later requests are signed
 * with. The directory, account URL and next nonce are kept between calls without a lock. Transport
 * failures come back in the reply's error text, while an HTTP error status is an ordinary reply
 * with that text empty.
 */
#include "AcmeClient.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <nlohmann/json.hpp>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace rv::acme {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using net::ip::tcp;

namespace {

constexpr size_t kBodyLimit = 1 << 20;  // directory, orders and chains are a few kilobytes
constexpr int kNonceAttempts = 10;  // pebble rejects a share of good nonces on purpose

// SNI and the name the server's certificate must carry (an address is checked as one).
bool prepareTls(SSL* ssl, const std::string& host) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  error_code ec;
  // Parsing serves as the test for an IP literal; such a host returns without SNI, which carries
  // DNS names only.
  net::ip::make_address(host, ec);
  if (!ec) return X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 &&
         X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0) == 1;
}

std::string hostHeader(const HttpsUrl& u) {
  // A colon in the host means IPv6, which needs brackets to tell address from port: "::1" with
  // port "8443" gives "[::1]:8443", and with "443" just "[::1]".
  std::string h = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
  return u.port == "443" ? h : h + ":" + u.port;
}

}  // namespace

// request and post are coroutines that hold these arguments by reference, so the strings must live
// until the call has finished; constants do.
const std::string kNoText;
const std::string kEmptyObject = "{}";
const std::string kPemChain = "application/pem-certificate-chain";

namespace {
const std::string kGet = "GET", kHead = "HEAD", kPost = "POST", kJson = "application/json";
const std::string kNewAccount = R"({"termsOfServiceAgreed":true})";
}  // namespace

// Prefers the transport error. Otherwise a 403 gives "HTTP 403: detail (type)", or just "HTTP 403"
// when the body is not a problem document.
std::string describe(const AcmeReply& reply) {
  if (!reply.error.empty()) return reply.error;
  std::string out = "HTTP " + std::to_string(reply.status);
  if (auto p = parseProblem(reply.body)) {
    out += ": " + p->detail + " (" + p->type + ")";
  }
  return out;
}

AcmeClient::AcmeClient(net::any_io_executor ex, std::string directoryUrl, EVP_PKEY* accountKey,
                       std::chrono::seconds timeout)
    : ex_(std::move(ex)),
      tls_(net::ssl::context::tls_client),
      directoryUrl_(std::move(directoryUrl)),
      key_(accountKey),
      timeout_(timeout) {
  tls_.set_default_verify_paths();  // honours SSL_CERT_FILE / SSL_CERT_DIR
  // This makes the handshake fail on a chain that does not verify; the check of the host's name is
  // added for each connection in prepareTls.
  tls_.set_verify_mode(net::ssl::verify_peer);
  SSL_CTX_set_min_proto_version(tls_.native_handle(), TLS1_2_VERSION);
}

net::awaitable<AcmeReply> AcmeClient::request(const std::string& method, const std::string& url,
                                              const std::string& body, const std::string& accept) {
  AcmeReply r;
  auto u = parseHttpsUrl(url);
  if (!u) {
    r.error = "not an https URL: " + url;
    co_return r;
  }
  error_code ec;
  // Reads ec when called, so it must run before ec is used again.
  auto fail = [&](const char* what) { r.error = std::string(what) + " " + u->host + ":" + u->port + ": " + ec.message(); };

  // The deadline closes the socket, which ends whatever operation is pending; the socket
  // is shared with it because its handler may run after this frame has gone.
  auto sock = std::make_shared<tcp::socket>(ex_);
  net::steady_timer deadline(ex_, timeout_);
  deadline.async_wait([sock](error_code e) {
    if (e) return;
    error_code ignored;
    sock->close(ignored);
  });
  // Cancels the timer on every way out, so its handler ends early and lets go of its share of the
  // socket.
  struct Cancel {
    net::steady_timer& t;
    ~Cancel() { t.cancel(); }
  } cancelDeadline{deadline};

  tcp::resolver resolver(ex_);
  auto addrs = co_await resolver.async_resolve(u->host, u->port, net::redirect_error(net::use_awaitable, ec));
  if (ec) {
    fail("resolve");
    co_return r;
  }
  // One address after the other, each socket opened close-on-exec (Asio's own open is not).
  ec = net::error::host_not_found;
  for (const auto& entry : addrs) {
    error_code ignored;
    // A failed attempt leaves the socket open, and assign refuses a socket that is already open.
    sock->close(ignored);
    int fd = ::socket(entry.endpoint().protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      ec = error_code(errno, boost::system::system_category());
      continue;
    }
    sock->assign(entry.endpoint().protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      continue;
    }
    co_await sock->async_connect(entry.endpoint(), net::redirect_error(net::use_awaitable, ec));
    if (!ec) break;
  }
  if (ec) {
    fail("connect");
    co_return r;
  }
  // The stream only borrows the socket, so the deadline handler closes the very socket that TLS
  // runs on.
  net::ssl::stream<tcp::socket&> s(*sock, tls_);
  // Has to come before the handshake: SNI travels in the client's first message, and the name is
  // checked while the certificate is verified.
  if (!prepareTls(s.native_handle(), u->host)) {
    r.error = "TLS set-up failed for " + u->host;
    co_return r;
  }
  co_await s.async_handshake(net::ssl::stream_base::client, net::redirect_error(net::use_awaitable, ec));
  if (ec) {
    fail("TLS handshake with");
    co_return r;
  }

  http::request<http::string_body> req{http::string_to_verb(method), u->target, 11};
  req.set(http::field::host, hostHeader(*u));
  req.set(http::field::user_agent, "rvrelay");
  req.set(http::field::connection, "close");
  if (!accept.empty()) req.set(http::field::accept, accept);
  if (method == kPost) {
    req.set(http::field::content_type, "application/jose+json");
    req.body() = body;
  }
  req.prepare_payload();
  co_await http::async_write(s, req, net::redirect_error(net::use_awaitable, ec));
  if (ec) {
    fail("write to");
    co_return r;
  }
  beast::flat_buffer buf;
  http::response_parser<http::string_body> p;
  p.body_limit(kBodyLimit);
  // A HEAD reply may announce a length but has no body; without this the parser would wait for
  // one.
  p.skip(method == kHead);
  co_await http::async_read(s, buf, p, net::redirect_error(net::use_awaitable, ec));
  if (ec) {
    fail("read from");
    co_return r;
  }
  auto& res = p.get();
  r.status = res.result_int();
  r.body = std::move(res.body());
  r.location = std::string(res[http::field::location]);
  r.replayNonce = std::string(res["Replay-Nonce"]);
  r.retryAfter = std::string(res[http::field::retry_after]);
  // No TLS close_notify: the server closes anyway ("Connection: close").
  error_code ignored;
  sock->close(ignored);
  co_return r;
}

net::awaitable<bool> AcmeClient::open(std::string& error) {
  AcmeReply dir = co_await request(kGet, directoryUrl_, kNoText, kJson);
  if (!dir.error.empty() || dir.status != 200) {
    error = "directory " + directoryUrl_ + ": " + describe(dir);
    co_return false;
  }
  auto parsed = parseDirectory(dir.body);
  if (!parsed) {
    error = "directory " + directoryUrl_ + ": not an ACME directory";
    co_return false;
  }
  directory_ = *parsed;
  // A new-account request is signed with the key itself, not an account URL, so one from an
  // earlier open must not linger.
  kid_.clear();
  AcmeReply acct = co_await post(directory_.newAccount, kNewAccount, kNoText);
  // 201 means a new account and 200 that the key already had one, so open can be repeated; either
  // way Location must carry the account URL.
  if (!acct.error.empty() || (acct.status != 200 && acct.status != 201) || acct.location.empty()) {
    error = "account: " + describe(acct);
    co_return false;
  }
  kid_ = acct.location;
  co_return true;
}

// Signs and sends the payload, and signs it afresh with another nonce when the server rejects the
// nonce. After the last attempt the caller gets that rejection as an ordinary reply.
net::awaitable<AcmeReply> AcmeClient::post(const std::string& url, const std::string& payload,
                                           const std::string& accept) {
  AcmeReply r;
  for (int attempt = 0; attempt < kNonceAttempts; ++attempt) {
    if (nonce_.empty()) {
      AcmeReply n = co_await request(kHead, directory_.newNonce, kNoText, kNoText);
      if (!n.error.empty() || !validNonce(n.replayNonce)) {
        // describe runs before the assignment, while the error is still empty, so the message
        // includes the HTTP status.
        if (n.error.empty()) n.error = "no nonce from " + directory_.newNonce + " (" + describe(n) + ")";
        co_return n;
      }
      nonce_ = n.replayNonce;
    }
    auto jws = signRequest(key_, kid_, nonce_, url, payload);
    nonce_.clear();  // a nonce is good for one request only
    if (!jws) {
      r.error = "signing failed";
      co_return r;
    }
    const std::string& signed_ = *jws;
    r = co_await request(kPost, url, signed_, accept);
    // A transport failure is not retried here: the server may already have acted on the request.
    if (!r.error.empty()) co_return r;
    // Error replies can bring a nonce too; keeping it saves the HEAD request on the next attempt
    // or the next post.
    if (validNonce(r.replayNonce)) nonce_ = r.replayNonce;
    auto problem = r.status == 400 ? parseProblem(r.body) : std::nullopt;
    if (!problem || problem->type != kBadNonce) co_return r;
  }
  co_return r;
}

}  // namespace rv::acme
