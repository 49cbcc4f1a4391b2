// "/agent": a studio's link. The relay checks who the studio is, answers 101 and then
// runs the multiplexer's client side over the connection until the link ends.
#include "Relay.h"

#include <boost/asio/post.hpp>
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
// At most this many account look-ups run at once: with 16 running, startAccountCall turns the next
// one away.
constexpr int kMaxAccountCalls = 16;
constexpr std::size_t kRefusedTokensMax = 8192;
}  // namespace

// Returns nullptr when the look-up may go ahead. It has then taken a slot that the caller must
// give back through endAccountCall; a refusal takes no slot, so endAccountCall must not follow it.
const char* Relay::startAccountCall(const std::string& token) {
  std::lock_guard lock(authMu_);
  auto now = std::chrono::steady_clock::now();
  if (auto it = refusedTokens_.find(token); it != refusedTokens_.end()) {
    if (now < it->second) return kNotSignedIn;
    refusedTokens_.erase(it);
  }
  // More checks at once than this is a flood, not studios: the others may try again.
  if (accountCalls_ >= kMaxAccountCalls) return kUnreachable;
  ++accountCalls_;
  return nullptr;
}

// Gives the slot back and, when the token was refused, remembers that for one minute, so that a
// studio retrying with it is answered by startAccountCall without a network call.
void Relay::endAccountCall(const std::string& token, bool refused) {
  std::lock_guard lock(authMu_);
  --accountCalls_;
  if (!refused) return;
  auto now = std::chrono::steady_clock::now();
  // Expired entries go first; if the map is still full, an arbitrary one makes room, so it never
  // grows past 8192. A token dropped early merely costs another look-up.
  if (refusedTokens_.size() >= kRefusedTokensMax) std::erase_if(refusedTokens_, [now](auto& e) { return e.second <= now; });
  if (refusedTokens_.size() >= kRefusedTokensMax) refusedTokens_.erase(refusedTokens_.begin());
  refusedTokens_[token] = now + 1min;
}

std::shared_ptr<RelaySession> Relay::findSession(const std::string& id) {
  std::lock_guard lock(sessionsMu_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

// Swaps the session in under the lock and returns the one that held the same id, or null. Closing
// that one is left to the caller, outside the lock.
std::shared_ptr<RelaySession> Relay::putSession(const std::shared_ptr<RelaySession>& s) {
  std::lock_guard lock(sessionsMu_);
  auto& slot = sessions_[s->id];
  auto replaced = std::move(slot);
  slot = s;
  return replaced;
}

// The pointer is compared as well as the id: when a newer link has replaced this one, the older
// link's late drop must not remove its successor.
void Relay::dropSession(const std::shared_ptr<RelaySession>& s) {
  std::lock_guard lock(sessionsMu_);
  if (auto it = sessions_.find(s->id); it != sessions_.end() && it->second == s) sessions_.erase(it);
}

std::size_t Relay::sessionCount() {
  std::lock_guard lock(sessionsMu_);
  return sessions_.size();
}

// A key, when given, decides alone: a wrong one is refused without falling back to the token.
net::awaitable<Authorisation> Relay::authorise(std::string token, std::string key) {
  if (!key.empty()) {
    if (keyEquals(key, ownerKey)) co_return Authorisation{"owner", {}};
    co_return Authorisation{{}, "wrong key"};
  }
  // A token of the wrong length is refused before it can take a slot or cause a request.
  if (token.size() != 64) co_return Authorisation{{}, kNotSignedIn};
  if (auto refusal = startAccountCall(token)) co_return Authorisation{{}, refusal};
  Url url;
  if (!parseUrl(api, url) || url.hostname.empty()) {
    endAccountCall(token, false);
    co_return Authorisation{{}, kUnreachable};
  }
  auto ex = co_await net::this_coro::executor;
  HttpReply r = co_await postForm(ex, clientTls_, url, "action=me&token=" + queryEscape(token), 10s, kMeBodyLimit);
  Authorisation who = r.ec ? Authorisation{{}, kUnreachable} : readMeReply(r.status, r.body);
  // Only a clear "not signed in" is remembered. Remembering an outage would keep a valid studio
  // out for a minute after the service is back.
  endAccountCall(token, who.error == kNotSignedIn);
  co_return who;
}

// Always returns false: either the request was refused and the connection ends, or the stream was
// moved into the session and the request loop must not read from it again.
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
  // The fan flag counts only together with a key; the header alone leaves it off.
  session->fan = req["X-Rv-Fan"] == "1" && !session->fanKey.empty();

  std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: rvrelay\r\nConnection: Upgrade\r\nX-Rv-Url: " +
                       link + "\r\n\r\n";
  beast::get_lowest_layer(s).expires_never();
  error_code ec;
  co_await net::async_write(s, net::buffer(answer), net::redirect_error(net::use_awaitable, ec));
  // The session is not yet registered here, so a failed answer leaves an older link of the same
  // account in place.
  if (ec) co_return false;

  // Bytes the agent sent after its request belong to the multiplexer.
  std::string already(static_cast<const char*>(buf.data().data()), buf.size());
  buf.consume(buf.size());
  // The connection's io context becomes the session's home.
  auto ex = s.get_executor();  // before the stream moves into the session
  // Set before putSession publishes the session, because a newer link posts its close to this
  // executor.
  session->home = ex;
  mux::Config cfg = linkConfig();
  cfg.acceptStreams = false;
  session->mux = mux::Session::start(ex, std::make_unique<mux::LinkIoOf<Stream>>(std::move(s), already),
                                     mux::Session::Side::Client, cfg);

  // The replaced link is closed at its own home.
  if (auto replaced = putSession(session))
    net::post(replaced->home, [replaced] { replaced->mux->close("replaced by a newer link"); });

  logLine("studio connected: " + session->id + " (" + session->account + ")");
  auto started = std::chrono::steady_clock::now();
  // The coroutine waits here for the whole life of the link; the session stays in the map until
  // dropSession below.
  co_await session->mux->waitClosed();
  logLine("studio link closed after " + formatDuration(std::chrono::steady_clock::now() - started));
  dropSession(session);
  logLine("studio gone: " + session->id);
  co_return false;
}

// The template's body lives in this source file, so the stream type used elsewhere is instantiated
// here.
template net::awaitable<bool> Relay::handleAgent<ListenerStream>(ListenerStream&, beast::flat_buffer&, RequestParser&);

}  // namespace rv
