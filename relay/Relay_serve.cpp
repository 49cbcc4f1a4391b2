// Start-up of `serve`, its listeners, the traffic counts' save loop and the statistics.
#include "Relay.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <nlohmann/json.hpp>

#include <thread>

#include "HttpClient.h"
#include "Log.h"
#include "RtcServer.h"
#include "SessionKeys.h"
#include "Sockets.h"
#include "Url.h"

#include "acme/CertManager.h"

namespace rv {

namespace net = boost::asio;
namespace beast = boost::beast;
using net::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

// Defined here, so the destructor of Relay is defaulted in this source file too, where the type is
// complete. The challenge server is declared last and so destroyed first, while the manager it was
// given still exists.
struct Relay::Acme {
  std::unique_ptr<acme::CertManager> manager;
  std::unique_ptr<acme::ChallengeServer> challenge;
};

namespace {

// Used for the key files, where a trailing newline would otherwise become part of the secret.
std::string trimmed(std::string s) {
  // The unsigned char parameter matters: std::isspace is undefined for negative values, which a
  // plain char above 127 may be.
  auto notSpace = [](unsigned char c) { return !std::isspace(c); };
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), notSpace));
  s.erase(std::find_if(s.rbegin(), s.rend(), notSpace).base(), s.end());
  return s;
}

// Starts a detached task; a standard exception that ends it is logged instead of escaping into the
// io context's run. The label is kept as a pointer, so it must outlive the task, as a string
// literal does.
void spawnLogged(const net::any_io_executor& ex, net::awaitable<void> task, const char* what) {
  net::co_spawn(ex, std::move(task), [what](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      logLine(std::string(what) + ": " + x.what());
    }
  });
}

}  // namespace

// Common settings for the multiplexer. Each caller gets its own copy and may adjust it, as
// handleAgent does by turning acceptStreams off.
mux::Config linkConfig() {
  mux::Config c;
  c.acceptBacklog = 256;
  c.keepAlive = true;
  c.keepAliveInterval = 15s;
  c.writeTimeout = 45s;
  c.maxStreamWindow = 1 << 20;
  c.streamOpenTimeout = 75s;
  c.streamCloseTimeout = 300s;
  c.log = [](const std::string& line) { logLine(line); };
  return c;
}

// The body is set before prepare_payload, which derives Content-Length from it, the added newline
// included.
TextResponse errorResponse(http::status status, std::string message, unsigned version, bool keepAlive) {
  TextResponse res{status, version};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::move(message) + "\n";
  res.keep_alive(keepAlive);
  res.prepare_payload();
  return res;
}

// The address announced for calls when -rtc-ip is not given: the first IPv4 address of
// -host (a mapped IPv6 one counts); empty when the look-up fails.
static std::string firstIPv4Of(const std::string& host) {
  if (host.empty()) return {};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Fixing the socket type keeps getaddrinfo from listing the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return {};
  std::string found;
  for (addrinfo* i = list; i && found.empty(); i = i->ai_next) {
    const unsigned char* four = nullptr;
    if (i->ai_family == AF_INET) {
      four = reinterpret_cast<const unsigned char*>(&reinterpret_cast<sockaddr_in*>(i->ai_addr)->sin_addr);
    } else if (i->ai_family == AF_INET6) {
      auto* a6 = &reinterpret_cast<sockaddr_in6*>(i->ai_addr)->sin6_addr;
      // A mapped address carries its IPv4 part in the last four of its 16 bytes, hence the offset
      // of 12.
      if (IN6_IS_ADDR_V4MAPPED(a6)) four = a6->s6_addr + 12;
    }
    if (four) found = std::to_string(four[0]) + "." + std::to_string(four[1]) + "." + std::to_string(four[2]) + "." +
                      std::to_string(four[3]);
  }
  ::freeaddrinfo(list);
  return found;
}

// Splits at the last colon, since an IPv6 host contains colons itself, and strips the brackets
// around such a host. ":443" gives an empty host and port "443"; an empty port fails.
bool splitListenAddress(const std::string& addr, std::string& host, std::string& port) {
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return false;
  host = addr.substr(0, colon);
  port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return !port.empty();
}

Relay::Relay(IoPool& pool, RelayOptions options)
    : pool_(pool), io_(pool.main()), opt_(std::move(options)), clientTls_(net::ssl::context::tls_client) {
  host = opt_.host;
  api = opt_.api.empty() ? kDefaultApi : opt_.api;
  dataDir = opt_.data;
  configureClientTls(clientTls_);
}

Relay::~Relay() = default;

// With a configured host the link is https on that name. In plain mode without one, it repeats the
// Host header the studio sent, which is the name it reached the relay by.
std::string Relay::publicLink(const std::string& id, const std::string& hostHeader) const {
  if (!host.empty()) return "https://" + host + "/s/" + id;
  return "http://" + hostHeader + "/s/" + id;
}

// A wrong key gets the same 404 as an unknown path, so the answer does not reveal that the route
// exists.
TextResponse Relay::statsResponse(const std::string& rawQuery, unsigned version, bool keepAlive) {
  if (!keyEquals(queryValue(rawQuery, "key"), ownerKey))
    return errorResponse(http::status::not_found, "404 page not found", version, keepAlive);
  UsageSnapshot snap = usage.snapshot(std::chrono::system_clock::now());
  nlohmann::json j;  // keys in sorted order
  // 2e13 bytes out count as 100 percent, so 5e12 bytes give 25.
  j["allowance_used_percent"] = double(snap.out) / 2e13 * 100;
  j["in_gb"] = double(snap.in) / 1e9;
  j["live_studios"] = sessionCount();
  j["month"] = snap.month;
  j["out_gb"] = double(snap.out) / 1e9;
  TextResponse res{http::status::ok, version};
  res.set(http::field::content_type, "application/json");
  res.set(http::field::cache_control, "no-store");
  res.body() = j.dump() + "\n";
  res.keep_alive(keepAlive);
  res.prepare_payload();
  return res;
}

// Opens and binds the acceptor on the first address the host resolves to. After the look-up each
// step runs only if the one before succeeded, so the error reported is that of the first failure.
bool Relay::listen(const std::string& addr, tcp::acceptor& acc, std::string& error) {
  std::string h, port;
  if (!splitListenAddress(addr, h, port)) {
    error = "listen tcp " + addr + ": missing port in address";
    return false;
  }
  error_code ec;
  tcp::resolver resolver(io_);
  // An empty host means all interfaces: it becomes the IPv6 wildcard, and turning v6_only off
  // below lets the same socket take IPv4 clients.
  auto flags = h.empty() ? tcp::resolver::passive : tcp::resolver::flags{};
  auto results = resolver.resolve(h.empty() ? std::string("::") : h, port, flags | tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) {
    error = "listen tcp " + addr + ": " + (ec ? ec.message() : "no address");
    return false;
  }
  tcp::endpoint ep = results.begin()->endpoint();
  openCloexec(acc, ep.protocol(), ec);
  if (!ec && ep.address().is_v6() && h.empty()) acc.set_option(net::ip::v6_only(false), ec);
  // Like v6_only, this has to be set before bind. It lets a restarted relay take its port again
  // while old connections are still in TIME_WAIT.
  if (!ec) acc.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    error = "listen tcp " + addr + ": " + ec.message();
    return false;
  }
  return true;
}

// Loads the state, opens a listener and blocks in pool_.run() until the pool stops. The return
// value is the exit status: 1 for a failed start, otherwise fatalStatus_.
int Relay::run() {
  if (opt_.host.empty() && opt_.plain.empty()) {
    logLine("-host is required");
    return 1;
  }
  // Listener calls; the relay serves without them when the port cannot be opened.
  if (opt_.rtcPort > 0) {
    std::string address = opt_.rtcIp.empty() ? firstIPv4Of(opt_.host) : opt_.rtcIp;
    rtc = rtc::RtcServer::init(io_, opt_.rtcPort, address);
  }
  // Holds a reference to the member and stops the call server on every way out of run(), early
  // errors and the return through runTls() included.
  struct StopRtc {
    std::shared_ptr<rtc::RtcServer>& server;
    ~StopRtc() {
      if (server) server->stop();
    }
  } stopRtc{rtc};
  ::mkdir(dataDir.c_str(), 0700);
  ownerKey = trimmed(readTextFile(dataDir + "/owner.key"));
  idSecret = trimmed(readTextFile(dataDir + "/id.secret"));
  // Session ids are derived from this secret, so the relay refuses to start without it. A changed
  // secret feeds idFor different input and so would alter the links studios have given out.
  if (idSecret.empty()) {
    logLine("missing id.secret in data directory");
    return 1;
  }
  // The saved counts are loaded before a listener is opened, so the month's total continues from
  // them.
  usage.load(readTextFile(dataDir + "/usage.json"), std::chrono::system_clock::now());
  spawnLogged(io_.get_executor(), saveUsageLoop(), "usage");

  // A plain address takes precedence: the relay then serves HTTP only and runTls() is not reached.
  if (!opt_.plain.empty()) {
    tcp::acceptor acc(io_);
    std::string error;
    if (!listen(opt_.plain, acc, error)) {
      logLine(error);
      return 1;
    }
    logLine("relay (plain HTTP) on " + opt_.plain);
    spawnLogged(io_.get_executor(), acceptPlain(std::move(acc)), "accept");
    pool_.run();
    return fatalStatus_;
  }
  return runTls();
}

// Saves once a minute, the first time after 60 seconds, so a sudden end loses the traffic counted
// since the last save.
net::awaitable<void> Relay::saveUsageLoop() {
  // With a single thread the saves run one after another in the order posted, and two never write
  // at the same time.
  net::thread_pool files(1);  // the write and fsync never stall the io thread
  net::steady_timer t(io_);
  for (;;) {
    t.expires_after(60s);
    error_code ec;
    co_await t.async_wait(net::redirect_error(net::use_awaitable, ec));
    if (ec) break;
    UsageSnapshot snap = usage.snapshot(std::chrono::system_clock::now());
    // The task gets its own copy of the snapshot and the directory, so it shares no state with the
    // io thread.
    net::post(files, [snap, dir = dataDir] { saveUsageFile(dir, snap); });
  }
}

// Owns the acceptor for as long as the loop runs. Each connection is served by its own task, so a
// slow client does not hold up the next accept.
net::awaitable<void> Relay::acceptPlain(tcp::acceptor acc) {
  for (;;) {
    error_code ec;
    // Connections take the io contexts in turn; a request naming a session moves its
    // connection to the session's home.
    tcp::socket sock = co_await acceptCloexec(acc, pool_.next().get_executor(), ec);
    if (ec) {
      // Out of descriptors and the like: wait a little, as a busy server must.
      logLine("http: Accept error: " + ec.message() + "; retrying in 100ms");
      net::steady_timer t(io_, 100ms);
      co_await t.async_wait(net::redirect_error(net::use_awaitable, ec));
      continue;
    }
    sock.set_option(tcp::no_delay(true), ec);
    // Taken before the socket is moved into the stream, because the connection's task must run on
    // the executor the socket belongs to.
    auto ex = sock.get_executor();
    ListenerStream s(std::make_unique<CountingStream>(std::move(sock), usage.in, usage.out));
    spawnLogged(ex, serveConnection(std::move(s)), "http");
  }
}

// Differs from acceptPlain in handing over the bare socket: the handshake belongs to the
// connection's own task, where a stalled client delays nobody else.
net::awaitable<void> Relay::acceptTls(tcp::acceptor acc) {
  for (;;) {
    error_code ec;
    // Connections take the io contexts in turn; a request naming a session moves its
    // connection to the session's home.
    tcp::socket sock = co_await acceptCloexec(acc, pool_.next().get_executor(), ec);
    if (ec) {
      logLine("http: Accept error: " + ec.message() + "; retrying in 100ms");
      net::steady_timer t(io_, 100ms);
      co_await t.async_wait(net::redirect_error(net::use_awaitable, ec));
      continue;
    }
    sock.set_option(tcp::no_delay(true), ec);
    auto ex = sock.get_executor();
    spawnLogged(ex, serveTls(std::move(sock)), "https");
  }
}

// The counting stream lies beneath TLS, so what passes through it is the encrypted traffic,
// handshake included, rather than the plain HTTP bytes.
net::awaitable<void> Relay::serveTls(tcp::socket sock) {
  auto tls = std::make_unique<ListenerStream::Tls>(
      CountingStream(std::move(sock), usage.in, usage.out), *serverTls_);
  // A client has 20 seconds to finish the handshake; serveRequests sets a fresh deadline for each
  // request header after that.
  beast::get_lowest_layer(*tls).expires_after(20s);
  error_code ec;
  co_await tls->async_handshake(net::ssl::stream_base::server, net::redirect_error(net::use_awaitable, ec));
  // A failed handshake ends the connection without a log line.
  if (ec) co_return;
  if (acme_->manager->isChallengeConnection(tls->native_handle())) co_return;  // validation probe only
  co_await serveConnection(ListenerStream(std::move(tls)));
}

// The order matters: the manager exists before it is attached to the TLS context, and both are
// ready before acceptTls can hand a connection to serveTls.
int Relay::runTls() {
  acme_ = std::make_unique<Acme>();
  acme::CertManagerOptions co;
  co.cacheDir = dataDir + "/certs";
  co.host = host;
  co.http01 = acme::servesHttp01(opt_.addr);
  co.log = [](const std::string& line) { logLine(line); };
  acme_->manager = std::make_unique<acme::CertManager>(io_, co);
  serverTls_ = std::make_unique<net::ssl::context>(net::ssl::context::tls_server);
  // The older protocols are switched off, which leaves TLS 1.2 and newer.
  serverTls_->set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                          net::ssl::context::no_sslv3 | net::ssl::context::no_tlsv1 | net::ssl::context::no_tlsv1_1);
  acme_->manager->attach(*serverTls_);
  // Port 80 is opened only when servesHttp01 says so for the listen address; failing to open it
  // then ends the start.
  if (co.http01) {
    acme_->challenge = std::make_unique<acme::ChallengeServer>(io_, *acme_->manager);
    std::string error;
    if (!acme_->challenge->listen("", 80, error)) {
      logLine(error);
      return 1;
    }
    // Called if the challenge server fails later on. The status is set before the pool is stopped,
    // because pool_.run() below then returns and fatalStatus_ is read.
    acme_->challenge->run([this](const std::string& error) {
      logLine(error);
      fatalStatus_ = 1;
      pool_.stop();
    });
  }
  tcp::acceptor acc(io_);
  std::string error;
  if (!listen(opt_.addr, acc, error)) {
    logLine(error);
    return 1;
  }
  // Started only once the listener is open, so a port that cannot be bound ends the start before
  // the manager begins its work.
  acme_->manager->start();
  logLine("relay on https://" + host);
  spawnLogged(io_.get_executor(), acceptTls(std::move(acc)), "accept");
  pool_.run();
  return fatalStatus_;
}

}  // namespace rv
