// "/agent": a studio's link. The relay checks who the studio is, answers 101 and then
// runs the multiplexer's client side over the connection until the link ends.
#include "Relay.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>

#include "HttpClient.h"
#include "Log.h"
#include "SessionKeys.h"
#include "Url.h"

namespace rv {

namespace net = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;
using namespace std::chrono_literals;

namespace {
constexpr int kMaxAccountCalls = 16;
constexpr std::size_t kRefusedTokensMax = 8192;
}  // namespace

net::awaitable<Authorisation> Relay::authorise(std::string token, std::string key) {
  if (!key.empty()) {
    if (keyEquals(key, ownerKey)) co_return Authorisation{"owner", {}};
    co_return Authorisation{{}, "wrong key"};
  }
  if (token.size() != 64) co_return Authorisation{{}, kNotSignedIn};
  auto now = std::chrono::steady_clock::now();
  if (auto it = refusedTokens_.find(token); it != refusedTokens_.end()) {
    if (now < it->second) co_return Authorisation{{}, kNotSignedIn};
    refusedTokens_.erase(it);
  }
  // More checks at once than this is a flood, not studios: the others may try again.
  if (accountCalls_ >= kMaxAccountCalls) co_return Authorisation{{}, kUnreachable};
  Url url;
  if (!parseUrl(api, url) || url.hostname.empty()) co_return Authorisation{{}, kUnreachable};
  ++accountCalls_;
  HttpReply r = co_await postForm(io_.get_executor(), clientTls_, url, "action=me&token=" + queryEscape(token), 10s,
                                  kMeBodyLimit);
  --accountCalls_;
  if (r.ec) co_return Authorisation{{}, kUnreachable};
  Authorisation who = readMeReply(r.status, r.body);
  if (who.error == kNotSignedIn) {
    now = std::chrono::steady_clock::now();
    if (refusedTokens_.size() >= kRefusedTokensMax) std::erase_if(refusedTokens_, [now](auto& e) { return e.second <= now; });
    if (refusedTokens_.size() >= kRefusedTokensMax) refusedTokens_.erase(refusedTokens_.begin());
    refusedTokens_[token] = now + 1min;
  }
  co_return who;
}

template <class Stream>
net::awaitable<bool> Relay::handleAgent(Stream& s, beast::flat_buffer& buf, RequestParser& p) {
  auto& req = p.get();
  unsigned version = req.version();
  if (req[http::field::upgrade] != "rvrelay") {
    auto res = errorResponse(http::status::upgrade_required, "upgrade required", version, false);
    error_code ec;
    co_await http::async_write(s, res, net::redirect_error(net::use_awaitable, ec));
    co_return false;
  }
  std::string key(req["X-Rv-Key"]);
  Authorisation who = co_await authorise(std::string(req["X-Rv-Token"]), key);
  if (!who.ok()) {
    // An outage of the accounts service is not a verdict on the studio: 503 lets its
    // agent try again instead of giving up the share.
    auto status = who.error == kUnreachable ? http::status::service_unavailable : http::status::forbidden;
    auto res = errorResponse(status, who.error, version, false);
    error_code ec;
    co_await http::async_write(s, res, net::redirect_error(net::use_awaitable, ec));
    co_return false;
  }
  auto session = std::make_shared<RelaySession>();
  session->account = who.account;
  session->id = idFor(idSecret, who.account);
  std::string link = publicLink(session->id, std::string(req[http::field::host]));
  session->fanKey = std::string(req["X-Rv-Fan-Key"]);
  session->fan = req["X-Rv-Fan"] == "1" && !session->fanKey.empty();

  std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: rvrelay\r\nConnection: Upgrade\r\nX-Rv-Url: " +
                       link + "\r\n\r\n";
  beast::get_lowest_layer(s).expires_never();
  error_code ec;
  co_await net::async_write(s, net::buffer(answer), net::redirect_error(net::use_awaitable, ec));
  if (ec) co_return false;

  // Bytes the agent sent after its request belong to the multiplexer.
  std::string already(static_cast<const char*>(buf.data().data()), buf.size());
  buf.consume(buf.size());
  auto ex = s.get_executor();  // before the stream moves into the session
  mux::Config cfg = linkConfig();
  cfg.acceptStreams = false;
  session->mux = mux::Session::start(ex, std::make_unique<mux::LinkIoOf<Stream>>(std::move(s), already),
                                     mux::Session::Side::Client, cfg);

  std::shared_ptr<RelaySession> replaced;
  if (auto it = sessions.find(session->id); it != sessions.end()) replaced = it->second;
  sessions[session->id] = session;
  if (replaced) replaced->mux->close("replaced by a newer link");

  logLine("studio connected: " + session->id + " (" + session->account + ")");
  auto started = std::chrono::steady_clock::now();
  co_await session->mux->waitClosed();
  logLine("studio link closed after " + formatDuration(std::chrono::steady_clock::now() - started));
  if (auto it = sessions.find(session->id); it != sessions.end() && it->second == session) sessions.erase(it);
  logLine("studio gone: " + session->id);
  co_return false;
}

template net::awaitable<bool> Relay::handleAgent<ListenerStream>(ListenerStream&, beast::flat_buffer&, RequestParser&);

}  // namespace rv
