// "/s/<id>/...": everything a listener asks of a studio, forwarded over a new stream of
// the studio's link as plain HTTP to host "studio" (WebSocket upgrades included).
#include "Relay.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>

#include "Log.h"
#include "RelayListener.h"
#include "Tunnel.h"
#include "Url.h"

namespace rv {

namespace net = boost::asio;
namespace beast = boost::beast;
using boost::system::error_code;

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower((unsigned char)a[i]) != std::tolower((unsigned char)b[i])) return false;
  return true;
}

std::string_view sv(boost::beast::string_view s) { return {s.data(), s.size()}; }

bool istartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

// Whether the Connection header lists `token`.
bool connectionHas(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    auto comma = value.find(',');
    std::string_view t = value.substr(0, comma);
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    if (iequals(t, token)) return true;
    value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma + 1);
  }
  return false;
}

// Hop-by-hop headers, those the Connection header names, and forwarding headers are not
// passed on; Transfer-Encoding stays because the serializer frames the body by it.
template <class Fields>
void dropHopHeaders(Fields& f, bool fromListener) {
  static const char* hop[] = {"Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate",
                              "Proxy-Authorization", "Te", "Trailer", "Upgrade"};
  std::string connection(sv(f[http::field::connection]));
  std::vector<std::string> names;
  for (auto it = f.begin(); it != f.end(); ++it) {
    std::string_view n(it->name_string().data(), it->name_string().size());
    bool drop = connectionHas(connection, n);
    for (auto* h : hop) drop = drop || iequals(n, h);
    if (fromListener) {
      drop = drop || iequals(n, "Forwarded") || istartsWith(n, "X-Forwarded-") || iequals(n, "X-Real-Ip") ||
             istartsWith(n, "X-Rv-");  // only the relay speaks X-Rv- to the studio
    }
    if (drop) names.emplace_back(n);
  }
  for (auto& n : names) f.erase(n);
}

// Relays one message whose header `p` has read: writes the header to `out`, then copies
// the body as it comes, chunk by chunk.
template <bool isRequest, class In, class Out>
net::awaitable<error_code> relayMessage(In& in, beast::flat_buffer& inBuf,
                                        http::parser<isRequest, http::buffer_body>& p, Out& out) {
  std::vector<char> chunk(256 * 1024);
  http::serializer<isRequest, http::buffer_body> sr{p.get()};
  error_code ec;
  if (!p.is_done()) {
    co_await http::async_write_header(out, sr, net::redirect_error(net::use_awaitable, ec));
    if (ec) co_return ec;
  }
  do {
    if (!p.is_done()) {
      p.get().body().data = chunk.data();
      p.get().body().size = chunk.size();
      co_await http::async_read(in, inBuf, p, net::redirect_error(net::use_awaitable, ec));
      if (ec == http::error::need_buffer) ec = {};
      if (ec) co_return ec;
      p.get().body().size = chunk.size() - p.get().body().size;
      p.get().body().data = chunk.data();
      p.get().body().more = !p.is_done();
    } else {
      p.get().body().data = nullptr;
      p.get().body().size = 0;
      p.get().body().more = false;
    }
    co_await http::async_write(out, sr, net::redirect_error(net::use_awaitable, ec));
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return ec;
  } while (!p.is_done() && !sr.is_done());
  co_return ec;
}

template <class Stream>
void closeLowest(Stream& s) {
  beast::get_lowest_layer(s).close();
}

}  // namespace

template <class Stream>
net::awaitable<bool> Relay::handleSession(Stream& s, beast::flat_buffer& buf, std::unique_ptr<RequestParser>& p,
                                          const std::string& path, const std::string& rawQuery) {
  auto& req = p->get();
  unsigned version = req.version();
  bool keep = req.keep_alive() && p->is_done();
  std::string after = path.substr(3);
  auto slash = after.find('/');
  std::string id = after.substr(0, slash);
  std::shared_ptr<RelaySession> session = id.empty() ? nullptr : findSession(id);
  error_code ec;
  if (!session) {
    auto res = errorResponse(http::status::bad_gateway, "This session isn't live right now.", version, keep);
    res.set(http::field::cache_control, "no-store");
    co_await http::async_write(s, res, net::redirect_error(net::use_awaitable, ec));
    co_return !ec && keep;
  }
  if (slash == std::string::npos) {
    TextResponse res{http::status::moved_permanently, version};
    res.set(http::field::location, escapePath(path + "/") + (rawQuery.empty() ? "" : "?" + rawQuery));
    res.set(http::field::content_type, "text/html; charset=utf-8");
    res.keep_alive(keep);
    res.prepare_payload();
    co_await http::async_write(s, res, net::redirect_error(net::use_awaitable, ec));
    co_return !ec && keep;
  }
  // The request runs at the session's home, where its link lives; a connection from
  // elsewhere moves there with what it has read, and stays for its next requests.
  std::string rest = after.substr(slash + 1);
  if (sameContext(s.get_executor(), session->home))
    co_return co_await atHome(s, buf, *p, std::move(session), std::move(rest), rawQuery);
  auto home = session->home;
  s.moveTo(home);
  auto moved = std::make_shared<MovedConnection<Stream>>(
      MovedConnection<Stream>{std::move(s), std::move(buf), std::move(p), std::move(session), std::move(rest), rawQuery});
  net::co_spawn(home, continueAtHome(std::move(moved)), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      logLine(std::string("http: ") + x.what());
    }
  });
  co_return false;  // this task ends; the connection goes on at home
}

template <class Stream>
net::awaitable<void> Relay::continueAtHome(std::shared_ptr<MovedConnection<Stream>> c) {
  // Not "if (!co_await ...) co_return;": g++ 12 then lays out this frame wrongly.
  bool again = co_await atHome(c->s, c->buf, *c->p, c->session, c->rest, c->rawQuery);
  if (again) {
    c->p.reset();
    c->session.reset();
    co_await serveRequests(c->s, c->buf);
  }
}

template <class Stream>
net::awaitable<bool> Relay::atHome(Stream& s, beast::flat_buffer& buf, RequestParser& p,
                                   std::shared_ptr<RelaySession> session, std::string rest, std::string rawQuery) {
  if (co_await answeredByFanOut(s, buf, p, session, rest)) co_return false;
  bool again = co_await proxy(s, buf, p, session, rest, rawQuery);
  co_return again;
}

template <class Stream>
net::awaitable<bool> Relay::answeredByFanOut(Stream& s, beast::flat_buffer& buf, RequestParser& p,
                                             const std::shared_ptr<RelaySession>& session, const std::string& rest) {
  co_return co_await answerFanListener(s, buf, p, session, rest, rtc);
}

template <class Stream>
net::awaitable<bool> Relay::proxy(Stream& s, beast::flat_buffer& buf, RequestParser& p,
                                  std::shared_ptr<RelaySession> session, const std::string& rest,
                                  const std::string& rawQuery) {
  auto& req = p.get();
  unsigned version = req.version();
  bool listenerKeep = req.keep_alive();
  bool upgrade = connectionHas(sv(req[http::field::connection]), "upgrade") && !req[http::field::upgrade].empty();
  std::string upgradeTo(req[http::field::upgrade]);
  bool head = req.method() == http::verb::head;
  error_code ec;
  auto studioFailed = [&]() -> net::awaitable<bool> {
    auto res = errorResponse(http::status::bad_gateway, "The studio didn't answer.", version, false);
    error_code wec;
    co_await http::async_write(s, res, net::redirect_error(net::use_awaitable, wec));
    co_return false;
  };

  mux::MuxStream up = session->mux->open();
  if (!up.valid()) co_return co_await studioFailed();
  // A stream given up half way is reset, so the agent drops the app's connection at
  // once instead of filling a window nobody reads.
  struct ResetUnlessDone {
    mux::MuxStream& s;
    bool done = false;
    ~ResetUnlessDone() {
      if (!done) s.reset();
    }
  } guard{up};

  // The path is rebuilt from its decoded form: dot segments go, and whatever it holds is
  // re-encoded, so nothing a listener sends can split the request line.
  req.target(escapePath(removeDotSegments("/" + rest)) + (rawQuery.empty() ? "" : "?" + rawQuery));
  req.version(11);
  dropHopHeaders(req, true);
  req.set(http::field::host, "studio");
  req.set("X-Rv-Prefix", "/s/" + session->id);
  if (upgrade) {
    req.set(http::field::connection, "Upgrade");
    req.set(http::field::upgrade, upgradeTo);
  }
  ec = co_await relayMessage(s, buf, p, up);
  if (ec) co_return co_await studioFailed();

  // The parser reads no more than the buffer's free room: room for large reads keeps a
  // big answer from trickling through in header-sized pieces.
  beast::flat_buffer upBuf;
  upBuf.reserve(256 * 1024);
  http::response_parser<http::buffer_body> rp;
  rp.header_limit(64 * 1024);
  rp.body_limit(std::numeric_limits<std::uint64_t>::max());
  rp.skip(head);
  co_await http::async_read_header(up, upBuf, rp, net::redirect_error(net::use_awaitable, ec));
  if (ec) co_return co_await studioFailed();

  auto& res = rp.get();
  bool switched = res.result() == http::status::switching_protocols && upgrade;
  std::string resUpgrade(res[http::field::upgrade]);
  // A body framed by neither length nor chunks ends with the connection.
  bool framed = head || rp.content_length().has_value() || rp.chunked() || res.result_int() < 200 ||
                res.result() == http::status::no_content || res.result() == http::status::not_modified;
  bool keep = listenerKeep && framed && !switched;
  dropHopHeaders(res, false);
  res.version(version);
  if (switched) {
    res.set(http::field::connection, "Upgrade");
    res.set(http::field::upgrade, resUpgrade);
  } else {
    res.keep_alive(keep);
  }
  if (!switched && !head && !rp.chunked() && rp.content_length() && *rp.content_length() > 0) {
    // A body of known length is copied as it comes, without the parser in between.
    http::response_serializer<http::buffer_body> sr{res};
    co_await http::async_write_header(s, sr, net::redirect_error(net::use_awaitable, ec));
    if (ec) co_return false;
    std::uint64_t left = *rp.content_length();
    std::size_t early = std::size_t(std::min<std::uint64_t>(left, upBuf.size()));
    if (early > 0) {
      co_await net::async_write(s, net::buffer(upBuf.data().data(), early), net::redirect_error(net::use_awaitable, ec));
      left -= early;
      if (ec) co_return false;
    }
    // Written out from the link's own buffers, without a copy in between.
    while (left > 0) {
      std::size_t n = co_await up.async_wait_data(net::redirect_error(net::use_awaitable, ec));
      if (n == 0 && ec) co_return false;
      auto lent = up.data(std::size_t(std::min<std::uint64_t>(left, n)));
      n = net::buffer_size(lent);
      co_await net::async_write(s, lent, net::redirect_error(net::use_awaitable, ec));
      if (ec) co_return false;
      up.consume(n);
      left -= n;
    }
    guard.done = true;
    co_return keep;
  }
  ec = co_await relayMessage(up, upBuf, rp, s);
  if (!ec) guard.done = true;
  if (ec || !switched) co_return !ec && keep;

  // The studio may have sent its first WebSocket message with the 101 in one write, and
  // the listener may already have sent frames: both were read ahead and go first.
  if (upBuf.size() > 0) {
    co_await net::async_write(s, upBuf.data(), net::redirect_error(net::use_awaitable, ec));
    upBuf.consume(upBuf.size());
    if (ec) co_return false;
  }
  if (buf.size() > 0) {
    co_await net::async_write(up, buf.data(), net::redirect_error(net::use_awaitable, ec));
    buf.consume(buf.size());
    if (ec) co_return false;
  }
  co_await tunnel(s, up, [&s] { closeLowest(s); }, [&up] { up.reset(); });
  co_return false;
}

template net::awaitable<bool> Relay::handleSession<ListenerStream>(ListenerStream&, beast::flat_buffer&,
                                                                   std::unique_ptr<RequestParser>&, const std::string&,
                                                                   const std::string&);

}  // namespace rv
