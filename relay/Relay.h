// `rvrelay serve`: the public relay. N io threads, one io context each, run its tasks: each
// accepted connection, each studio link and each proxied request is one coroutine. A
// studio session's home is its link's context: its multiplexer, feeds and listeners'
// queues live there, and a listener's connection moves there once its request names the
// session, so fan-out takes no lock.
#pragma once
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "AccountsReply.h"
#include "IoPool.h"
#include "ListenerStream.h"
#include "Mux.h"
#include "Usage.h"

namespace rv {

namespace rtc {
class RtcServer;
}
struct FanSession;

namespace http = boost::beast::http;

struct RelayOptions {
  std::string host;
  std::string api;
  std::string data = "/var/lib/rvrelay";
  std::string plain;
  std::string addr = ":443";
  int rtcPort = 3479;
  std::string rtcIp;
  int threads = 0;  // io threads; 0: one per core
};

// The product's web page that "/" leads to, and the accounts service's API address.
inline constexpr const char* kProductPage = "https://ruvostream.com/";
inline constexpr const char* kDefaultApi = "https://ruvostream.com/api.php";

// One live studio link (`session`).
struct RelaySession {
  std::shared_ptr<mux::Session> mux;
  // The session's home: the io context its link, feeds and listeners run on.
  boost::asio::any_io_executor home;
  std::string account;
  std::string id;
  bool fan = false;
  std::string fanKey;
  // The listener fan-out's feeds, made by the first fan-out listener.
  std::shared_ptr<FanSession> fanSession;
};

// The kinds of listener connection below ListenerStream (code written per kind).
using PlainStream = CountingStream;
using TlsStream = boost::asio::ssl::stream<CountingStream>;
using RequestParser = http::request_parser<http::buffer_body>;
using TextResponse = http::response<http::string_body>;

// The multiplexer settings of a studio link; the agent differs in its keep-alive.
mux::Config linkConfig();

// The error answer: the message and a line feed as plain text.
TextResponse errorResponse(http::status status, std::string message, unsigned version, bool keepAlive);

// Splits "host:port" (":443", "127.0.0.1:8080", "[::1]:80") for listening.
bool splitListenAddress(const std::string& addr, std::string& host, std::string& port);

class Relay {
 public:
  Relay(IoPool& pool, RelayOptions options);
  ~Relay();

  // Start-up and serving; returns the exit status (1 after a fatal error).
  int run();

  // `authorise`: the account reference, or the refusal.
  boost::asio::awaitable<Authorisation> authorise(std::string token, std::string key);

  // Answers of the relay's own plain routes (no studio involved).
  TextResponse statsResponse(const std::string& rawQuery, unsigned version, bool keepAlive);
  std::string publicLink(const std::string& id, const std::string& hostHeader) const;

  // The session table, shared by every io thread.
  std::shared_ptr<RelaySession> findSession(const std::string& id);
  // Puts `s` in the table; returns the session it replaces, if any.
  std::shared_ptr<RelaySession> putSession(const std::shared_ptr<RelaySession>& s);
  void dropSession(const std::shared_ptr<RelaySession>& s);
  std::size_t sessionCount();

  Usage usage;
  std::string host, api, ownerKey, idSecret, dataDir;
  // The WebRTC port every listener call shares; none when WebRTC is off.
  std::shared_ptr<rtc::RtcServer> rtc;

 private:
  template <class Stream>
  boost::asio::awaitable<void> serveConnection(Stream s);
  // The connection's requests one after another, until one ends it or moves it away.
  template <class Stream>
  boost::asio::awaitable<void> serveRequests(Stream& s, boost::beast::flat_buffer& buf);
  template <class Stream>
  boost::asio::awaitable<bool> dispatch(Stream& s, boost::beast::flat_buffer& buf, std::unique_ptr<RequestParser>& p);
  template <class Stream>
  boost::asio::awaitable<bool> handleAgent(Stream& s, boost::beast::flat_buffer& buf, RequestParser& p);
  template <class Stream>
  boost::asio::awaitable<bool> handleSession(Stream& s, boost::beast::flat_buffer& buf,
                                             std::unique_ptr<RequestParser>& p, const std::string& path,
                                             const std::string& rawQuery);
  // A connection on its way to its session's home, with the request it has read.
  template <class Stream>
  struct MovedConnection {
    Stream s;
    boost::beast::flat_buffer buf;
    std::unique_ptr<RequestParser> p;
    std::shared_ptr<RelaySession> session;
    std::string rest, rawQuery;
  };
  // A connection moved to its session's home: the request, then the ones after it.
  template <class Stream>
  boost::asio::awaitable<void> continueAtHome(std::shared_ptr<MovedConnection<Stream>> c);
  template <class Stream>
  boost::asio::awaitable<bool> atHome(Stream& s, boost::beast::flat_buffer& buf, RequestParser& p,
                                      std::shared_ptr<RelaySession> session, std::string rest,
                                      std::string rawQuery);
  template <class Stream>
  boost::asio::awaitable<bool> proxy(Stream& s, boost::beast::flat_buffer& buf, RequestParser& p,
                                     std::shared_ptr<RelaySession> session, const std::string& rest,
                                     const std::string& rawQuery);
  template <class Stream>
  boost::asio::awaitable<bool> handleDownload(Stream& s, RequestParser& p, const std::string& name);

  // The listener fan-out (the relay answering "ws3" and "ws3/screen" of a fan session
  // itself) hooks in here; until then those upgrades are proxied like any other path.
  template <class Stream>
  boost::asio::awaitable<bool> answeredByFanOut(Stream& s, boost::beast::flat_buffer& buf, RequestParser& p,
                                                const std::shared_ptr<RelaySession>& session,
                                                const std::string& rest);

  boost::asio::awaitable<void> acceptPlain(boost::asio::ip::tcp::acceptor acceptor);
  boost::asio::awaitable<void> acceptTls(boost::asio::ip::tcp::acceptor acceptor);
  boost::asio::awaitable<void> serveTls(boost::asio::ip::tcp::socket sock);
  boost::asio::awaitable<void> saveUsageLoop();
  bool listen(const std::string& addr, boost::asio::ip::tcp::acceptor& out, std::string& error);
  int runTls();

  // Token checks with the accounts service: how many run now, and tokens it refused
  // lately (a stream of random tokens must not become a stream of calls).
  // The refusal before a call, or null with the call counted; the count's end.
  const char* startAccountCall(const std::string& token);
  void endAccountCall(const std::string& token, bool refused);
  std::mutex authMu_;  // guards the two below; never held across co_await
  int accountCalls_ = 0;
  std::map<std::string, std::chrono::steady_clock::time_point> refusedTokens_;
  std::mutex sessionsMu_;
  std::map<std::string, std::shared_ptr<RelaySession>> sessions_;

  IoPool& pool_;
  boost::asio::io_context& io_;  // the pool's main context: accepting, certificates, usage
  RelayOptions opt_;
  boost::asio::ssl::context clientTls_;
  std::unique_ptr<boost::asio::ssl::context> serverTls_;
  struct Acme;
  std::unique_ptr<Acme> acme_;
  int fatalStatus_ = 0;
};

}  // namespace rv
