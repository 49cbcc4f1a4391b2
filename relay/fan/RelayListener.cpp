#include "RelayListener.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <netinet/tcp.h>

#include <limits>
#include <random>

#include <nlohmann/json.hpp>

#include "FanQuality.h"
#include "FanSession.h"
#include "OutWriter.h"
#include "Log.h"
#include "RelayListenerMessage.h"
#include "RtcPeer.h"
#include "RtcServer.h"
#include "RtcVideo.h"
#include "SmallWebSocket.h"
#include "Url.h"

namespace rv {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;
using relay::Out;
using relay::WsMsg;
using namespace std::chrono_literals;

namespace {

// `limitSendBuffer`: unsent data stays in the out's queue, where its limits decide.
void limitSendBuffer(net::ip::tcp::socket& sock) {
  int lowat = 32768;
  ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowat, sizeof lowat);
}

using ListenerSocket = SmallWebSocket<ListenerStream>;

// A listener's out and its writer; a listener that takes no message for 15 s has stopped
// reading and is closed.
std::unique_ptr<OutWriter> listenerOut(const std::shared_ptr<ListenerSocket>& ws, net::any_io_executor ex) {
  auto w = std::make_unique<OutWriter>(ex, [ws] { ws->next_layer().tcp().close(); });
  limitSendBuffer(ws->next_layer().tcp().socket());
  w->start(ws, 15s);
  return w;
}

// `allowed`: the studio's answer to the listener's password hash and share token.
net::awaitable<bool> allowed(std::shared_ptr<RelaySession> session, std::string pk, std::string k) {
  mux::MuxStream st = session->mux->open();
  if (!st.valid()) co_return false;
  auto ex = co_await net::this_coro::executor;
  auto stream = std::make_shared<mux::MuxStream>(std::move(st));
  net::steady_timer limit(ex, 8s);
  limit.async_wait([stream](error_code ec) {
    if (!ec) stream->reset();
  });
  http::request<http::empty_body> req{http::verb::get, relay::authcheckTarget(pk, k), 11};
  req.set(http::field::host, "studio");
  req.set("X-Rv-Prefix", "/s/" + session->id);
  error_code ec;
  co_await http::async_write(*stream, req, net::redirect_error(net::use_awaitable, ec));
  http::response<http::string_body> res;
  beast::flat_buffer b;
  if (!ec) co_await http::async_read(*stream, b, res, net::redirect_error(net::use_awaitable, ec));
  limit.cancel();
  stream->reset();
  co_return !ec && res.result() == http::status::no_content;
}

using ControlSocket = SmallWebSocket<mux::MuxStream>;

}  // namespace

// A listener's control connection (and, with `fanKey`, a feed's): a WebSocket to the studio
// at `target` over a new stream of the session's link; 10 s for the handshake. None when
// the link or the studio refuses.
net::awaitable<std::shared_ptr<ControlSocket>> dialControl(std::shared_ptr<RelaySession> session,
                                                           std::string target, bool fanKey) {
  mux::MuxStream st = session->mux->open();
  if (!st.valid()) co_return nullptr;
  auto ex = co_await net::this_coro::executor;
  auto ws = std::make_shared<ControlSocket>(std::move(st), ControlSocket::Role::Client, 16 << 20);
  net::steady_timer limit(ex, 10s);
  limit.async_wait([ws](error_code ec) {
    if (!ec) ws->next_layer().reset();
  });
  std::array<std::uint8_t, 16> nonce;
  thread_local std::mt19937 g{std::random_device{}()};
  for (auto& b : nonce) b = std::uint8_t(g());
  std::string key = relay::base64(nonce.data(), nonce.size());
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, "studio");
  req.set(http::field::upgrade, "websocket");
  req.set(http::field::connection, "Upgrade");
  req.set(http::field::sec_websocket_key, key);
  req.set(http::field::sec_websocket_version, "13");
  req.set("X-Rv-Prefix", "/s/" + session->id);
  if (fanKey && !session->fanKey.empty()) req.set("X-Rv-Fan-Key", session->fanKey);
  error_code ec;
  co_await http::async_write(ws->next_layer(), req, net::redirect_error(net::use_awaitable, ec));
  beast::flat_buffer b;
  http::response_parser<http::empty_body> res;
  if (!ec) co_await http::async_read_header(ws->next_layer(), b, res, net::redirect_error(net::use_awaitable, ec));
  limit.cancel();
  if (ec || res.get().result() != http::status::switching_protocols ||
      res.get()[http::field::sec_websocket_accept] != relay::wsAccept(key)) {
    ws->next_layer().reset();
    co_return nullptr;
  }
  ws->preload(std::string_view(static_cast<const char*>(b.data().data()), b.size()));
  co_return ws;
}

namespace {

// The one writer of a listener's control connection: the handler's forwards, the call's
// voice frames and its state messages never make two writes at once on the studio's
// WebSocket. A write the studio takes no 10 s for ends the connection. Without a call, a
// forward is written straight from the listener's reader; the queue and its writer task
// are made by the call's first message and serve every write from then on.
struct CtlWriter {
  static constexpr std::size_t kVoiceBacklog = 50;  // one second of 20 ms frames; older voice is worthless
  static constexpr std::chrono::seconds kWriteLimit{10};

  CtlWriter(std::shared_ptr<ControlSocket> ctl, net::any_io_executor ex) : ctl(std::move(ctl)), ex(std::move(ex)) {}

  // Without waiting: the call's voice frames (dropped beyond the backlog) and state texts.
  void post(bool text, std::string bytes, bool voice) {
    auto m = relay::wsMsg(text ? WsMsg::Text : WsMsg::Binary, std::move(bytes));
    if (voice) queue().offer(m, std::numeric_limits<std::size_t>::max(), kVoiceBacklog);
    else queue().pushOwn(m);
  }
  // The answer to the studio's ping (which it never sends in practice), in line with the rest.
  void pong(std::string payload) { queue().pushOwn(pongMsg(std::move(payload))); }
  // A forward of the listener's message: true once written.
  net::awaitable<bool> send(bool text, std::string bytes) {
    if (closed) co_return false;
    if (w) co_return co_await w->send(relay::wsMsg(text ? WsMsg::Text : WsMsg::Binary, std::move(bytes)));
    writing = true;
    bool ok = co_await writeWithinLimit(text ? relay::WsText : relay::WsBinary, bytes);
    writing = false;
    if (w) w->start(ctl, kWriteLimit);  // a call began meanwhile
    if (!ok) close();
    co_return ok;
  }
  void close() {
    closed = true;
    if (w) w->out->close();
    else ctl->next_layer().reset();
  }
  net::awaitable<void> finished() {
    if (w) co_await w->finished();
  }

  std::shared_ptr<ControlSocket> ctl;
  net::any_io_executor ex;
  std::unique_ptr<OutWriter> w;
  bool writing = false;  // a forward written straight is under way
  bool closed = false;

 private:
  net::awaitable<bool> writeWithinLimit(std::uint8_t opcode, const std::string& bytes) {
    net::steady_timer limit(ex, kWriteLimit);
    limit.async_wait([c = ctl](error_code ec) {
      if (!ec) c->next_layer().reset();
    });
    error_code ec;
    co_await ctl->write(opcode, net::buffer(bytes), ec);
    limit.cancel();
    co_return !ec;
  }
  relay::Out& queue() {
    if (!w) {
      w = std::make_unique<OutWriter>(ex, [c = ctl] { c->next_layer().reset(); });
      if (closed) w->out->close();
      if (!writing) w->start(ctl, kWriteLimit);
    }
    return *w->out;
  }
};

// A listener's pictures over the call: the sub that carries them into the peer and the
// picture feed it is on.
struct CallPictures {
  std::shared_ptr<FanSession> fs;
  std::shared_ptr<relay::Sub> sub = std::make_shared<relay::Sub>();
  std::shared_ptr<Feed> feed;

  void join(bool light, bool first) {
    leave();
    feed = fs->feedFor(light ? "v:1lo" : "v:1");
    if (!feed) return;
    if (first) {
      fs->add(feed, sub, true);
      return;
    }
    feed->state.waitForKey(sub);
    fs->add(feed, sub, false);
  }
  void askKey() {
    if (feed) fs->askKey(feed);
  }
  void leave() {
    if (feed) fs->remove(feed, sub);
    feed.reset();
  }
};

struct SoundListener : std::enable_shared_from_this<SoundListener> {
  std::shared_ptr<FanSession> fs;
  std::unique_ptr<OutWriter> out;
  std::shared_ptr<Out> o;  // out's queue
  std::shared_ptr<relay::Sub> sub = std::make_shared<relay::Sub>();
  bool greeted = false;
  // The studio side's task has ended (told through the out's `wake`).
  bool studioEnded = false;
  std::string format = "s16";
  std::shared_ptr<Feed> feed;

  // The call. Everything here runs at the session's home; the port's calls back come
  // from its own strand and are posted here.
  net::any_io_executor ex;
  std::shared_ptr<rtc::RtcServer> rtc;
  std::string sessionId;
  std::shared_ptr<CtlWriter> writer;
  std::shared_ptr<rtc::RtcPeer> peer;
  bool peerAudio = false;  // the current peer's offer had an audio section
  bool peerUp = false;     // the current peer's last reported state
  std::shared_ptr<rtc::RtcVideo> pictures;

  Liveness alive;  // watched by the session's sweep

  void joinFormat() {
    std::string key = "a:" + relay::studioFormat(format);
    if (feed && feed->state.key() == key) return;
    if (feed) fs->remove(feed, sub);
    feed = fs->feedFor(key);
    if (feed) fs->add(feed, sub, true);
  }
  void leave() {
    if (feed) fs->remove(feed, sub);
    feed.reset();
  }

  void endPictures() {
    if (auto v = std::move(pictures)) v->end();
  }

  void tellStudio(bool on) {
    if (writer) writer->post(true, on ? R"({"type":"rtc","on":true})" : R"({"type":"rtc","on":false})", false);
  }

  // The current call ends here (a newer offer or the listener's end). A call that was up
  // with voice is switched off at the studio now, in order, rather than by its own state
  // report, which would arrive after the next call's and tell the listener "rtc-down".
  void dropPeer() {
    endPictures();
    auto p = std::move(peer);
    if (!p) return;
    if (peerUp && peerAudio) tellStudio(false);
    peerUp = false;
    p->close();
  }

  // The state callback of peer `p`: only a change of the current peer's state acts.
  void peerState(const std::shared_ptr<rtc::RtcPeer>& p, bool up) {
    if (p != peer || up == peerUp) return;
    peerUp = up;
    if (peerAudio) tellStudio(up);
    if (up) return;
    endPictures();
    o->offer(relay::wsMsg(WsMsg::Text, R"({"type":"rtc-down"})"), relay::kLimitSmall);
    peer.reset();
    net::post(ex, [p] { p->close(); });
  }

  // "rtc-offer": a new call replaces the previous one. Returns the message for the listener.
  std::string offer(const std::string& sdp) {
    dropPeer();
    if (!greeted) return R"({"type":"rtc-down"})";
    std::weak_ptr<CtlWriter> w = writer;
    std::weak_ptr<SoundListener> self = weak_from_this();
    // The peer calls back from inside its own code; the listener acts on a task of its own.
    auto made = std::make_shared<std::weak_ptr<rtc::RtcPeer>>();
    auto m = rtc::RtcPeer::make(
        ex, rtc, sdp,
        [w, ex = ex](rtc::Bytes frame) {
          net::post(ex, [w, frame = std::move(frame)] {
            if (auto writer = w.lock()) writer->post(false, std::string(frame.begin(), frame.end()), true);
          });
        },
        [self, made, ex = ex](bool up) {
          net::post(ex, [self, made, up] {
            auto l = self.lock();
            auto p = made->lock();
            if (l && p) l->peerState(p, up);
          });
        });
    if (!m.peer) return R"({"type":"rtc-down"})";
    *made = m.peer;
    peer = m.peer;
    peerAudio = m.peer->voice();
    peerUp = false;
    nlohmann::ordered_json j;
    j["sdp"] = m.answer;
    j["type"] = "rtc-answer";
    return j.dump();
  }

  // "rtc-video": the current pictures end; with `on`, pictures go over the call anew.
  void video(bool on) {
    endPictures();
    if (!on || !greeted || !peer) return;
    auto cp = std::make_shared<CallPictures>();
    cp->fs = fs;
    cp->sub->o = o;
    std::weak_ptr<rtc::RtcPeer> weakPeer = peer;
    cp->sub->rtc = [weakPeer](int ch, std::string_view au, bool key) {
      if (auto p = weakPeer.lock())
        p->video(ch, rtc::ByteView(reinterpret_cast<const std::uint8_t*>(au.data()), au.size()), key);
    };
    rtc::RtcVideoFeeds feeds;
    feeds.join = [cp](bool light, bool first) { cp->join(light, first); };
    // Key requests come from the port's strand.
    feeds.askKey = [cp, ex = ex] { net::post(ex, [cp] { cp->askKey(); }); };
    feeds.leave = [cp] { cp->leave(); };
    pictures = rtc::RtcVideo::start(ex, sessionId, peer, std::move(feeds));
  }
};

constexpr std::size_t kListenerMessageMax = 61000;

net::awaitable<void> studioSide(std::shared_ptr<SoundListener> l, std::shared_ptr<ControlSocket> ctl) {
  for (;;) {
    error_code ec;
    std::string bytes;
    bool text = false;
    auto got = co_await ctl->read(bytes, text, ec);
    if (ec) break;
    if (got == ControlSocket::Got::Ping && l->writer) l->writer->pong(std::move(bytes));
    if (got != ControlSocket::Got::Message) continue;
    // The listener's voices for the call; never passed to the listener.
    if (!text && relay::isOpusFrame(bytes)) {
      if (l->peer)
        l->peer->write(rtc::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()) + 4, bytes.size() - 4));
      continue;
    }
    if (text && relay::isHelloText(bytes)) {
      l->greeted = true;
      l->joinFormat();
    }
    if (!co_await l->out->must(relay::wsMsg(text ? WsMsg::Text : WsMsg::Binary, std::move(bytes)))) break;
  }
  co_await l->out->closeSoon();
  l->studioEnded = true;
  l->out->wake();
}

net::awaitable<void> handleSound(std::shared_ptr<ListenerSocket> ws, std::shared_ptr<RelaySession> session, std::string rawQuery,
                                 std::shared_ptr<rtc::RtcServer> rtcServer) {
  auto ex = co_await net::this_coro::executor;
  auto l = std::make_shared<SoundListener>();
  l->fs = FanSession::of(session, ex);
  l->out = listenerOut(ws, ex);
  l->o = l->out->out;
  l->sub->o = l->o;
  l->ex = ex;
  l->rtc = std::move(rtcServer);
  l->sessionId = session->id;
  auto ctl = co_await dialControl(session, "/ws3?" + relay::controlQuery(rawQuery));
  std::string().swap(rawQuery);  // held by the task's frame for the listener's whole life otherwise
  l->studioEnded = !ctl;
  if (ctl) {
    l->writer = std::make_shared<CtlWriter>(ctl, ex);
    net::co_spawn(ex, studioSide(l, ctl), net::detached);
    l->alive.out = l->o.get();
    l->alive.last = std::chrono::steady_clock::now();
    l->fs->watch(std::shared_ptr<Liveness>(l, &l->alive));
    for (;;) {
      error_code ec;
      std::string bytes;
      bool text = false;
      auto got = co_await ws->read(bytes, text, ec);
      if (ec) break;
      l->alive.last = std::chrono::steady_clock::now();
      if (got == ListenerSocket::Got::Ping) l->o->pushOwn(pongMsg(std::move(bytes)));
      if (got != ListenerSocket::Got::Message) continue;
      if (text) {
        auto m = relay::classifyListenerText(bytes);
        if (m.kind == relay::ListenerMessage::RtcVideo) {
          l->video(m.on);
          continue;
        }
        if (m.kind == relay::ListenerMessage::RtcOffer) {
          if (!co_await l->out->must(relay::wsMsg(WsMsg::Text, l->offer(m.value)))) break;
          continue;
        }
        if (m.kind == relay::ListenerMessage::Format) {
          l->format = m.value;
          if (l->greeted) l->joinFormat();
        }
      }
      if (!co_await l->writer->send(text, std::move(bytes))) break;
    }
  }
  l->dropPeer();
  l->leave();
  if (l->writer) l->writer->close();
  if (ctl) ctl->next_layer().reset();
  endOut(*l->o, *ws);
  co_await l->out->finished();
  co_await lingerOut(*l->o, *ws);
  co_await l->out->until([&l] { return l->studioEnded; });
  if (l->writer) co_await l->writer->finished();
}

// Waits `d`, or less when `timer` is cancelled; false when cancelled.
net::awaitable<bool> tick(net::steady_timer& timer, std::chrono::milliseconds d) {
  timer.expires_after(d);
  error_code ec;
  co_await timer.async_wait(net::redirect_error(net::use_awaitable, ec));
  co_return !ec;
}

net::awaitable<void> handlePicture(std::shared_ptr<ListenerSocket> ws, std::shared_ptr<RelaySession> session, std::string rawQuery,
                                   std::string pk, std::string k) {
  auto ex = co_await net::this_coro::executor;
  auto fs = FanSession::of(session, ex);
  auto out = listenerOut(ws, ex);
  auto o = out->out;
  auto sub = std::make_shared<relay::Sub>();
  sub->o = o;
  bool h264 = queryValue(rawQuery, "h") == "1";
  auto feed = std::make_shared<std::shared_ptr<Feed>>(fs->feedFor(h264 ? "v:1" : "v:0"));
  if (*feed) fs->add(*feed, sub, true);
  std::weak_ptr<RelaySession> weakSession = session;
  // The listener's timed checks end when it goes (their timers are cancelled then).
  auto recheck = std::make_shared<net::steady_timer>(ex);
  auto quality = std::make_shared<net::steady_timer>(ex);
  // Re-check: a changed session password removes listeners who no longer know it.
  net::co_spawn(ex, [o, weakSession, pk, k, recheck]() -> net::awaitable<void> {
    while (co_await tick(*recheck, 10s)) {
      auto s = weakSession.lock();
      if (o->closed() || !s || s->mux->isClosed()) break;
      if (!co_await allowed(s, pk, k)) o->close();
    }
  }, net::detached);
  if (h264) {
    net::co_spawn(ex, [o, fs, sub, feed, quality, id = session->id]() -> net::awaitable<void> {
      relay::FanQuality q;
      while (co_await tick(*quality, relay::FanQuality::every())) {
        if (o->closed() || !*feed) break;
        bool light = (*feed)->state.key() == "v:1lo";
        auto move = q.check(light, (*feed)->state.takeDrops(sub));
        if (move == relay::FanQuality::Move::Stay) continue;
        bool toLight = move == relay::FanQuality::Move::ToLight;
        fs->remove(*feed, sub);
        auto next = fs->feedFor(toLight ? "v:1lo" : "v:1");
        if (!next) break;
        next->state.waitForKey(sub);
        fs->add(next, sub, false);
        fs->askKey(next);
        *feed = next;
        logLine("picture quality for a listener of " + id + ": " + (toLight ? "light" : "sharp"));
      }
    }, net::detached);
  }
  for (;;) {
    error_code ec;
    std::string bytes;
    bool text = false;
    auto got = co_await ws->read(bytes, text, ec);
    if (ec) break;
    if (got == ListenerSocket::Got::Ping) o->pushOwn(pongMsg(std::move(bytes)));
  }
  recheck->cancel();
  quality->cancel();
  if (*feed) fs->remove(*feed, sub);
  feed->reset();
  endOut(*o, *ws);
  co_await out->finished();
  co_await lingerOut(*o, *ws);
}

// Answers a WebSocket upgrade: 101 with the key's accept value, or the refusal of a
// request that is no WebSocket handshake of the one version there is. True once upgraded.
template <class Stream, class Request>
net::awaitable<bool> acceptUpgrade(Stream& s, const Request& req) {
  auto key = req[http::field::sec_websocket_key];
  error_code ec;
  if (req[http::field::sec_websocket_version] != "13") {
    auto res = errorResponse(http::status::upgrade_required, "websocket version 13 needed", req.version(), false);
    res.set(http::field::sec_websocket_version, "13");
    co_await http::async_write(s, res, net::redirect_error(net::use_awaitable, ec));
    co_return false;
  }
  if (key.size() != 24 || req.method() != http::verb::get || req.version() != 11) {
    auto res = errorResponse(http::status::bad_request, "bad websocket handshake", req.version(), false);
    co_await http::async_write(s, res, net::redirect_error(net::use_awaitable, ec));
    co_return false;
  }
  http::response<http::empty_body> res{http::status::switching_protocols, 11};
  res.set(http::field::upgrade, "websocket");
  res.set(http::field::connection, "Upgrade");
  res.set(http::field::sec_websocket_accept, relay::wsAccept(std::string_view(key.data(), key.size())));
  co_await http::async_write(s, res, net::redirect_error(net::use_awaitable, ec));
  co_return !ec;
}

void spawnListener(const net::any_io_executor& ex, net::awaitable<void> task) {
  net::co_spawn(ex, std::move(task), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      logLine(std::string("listener: ") + x.what());
    }
  });
}

}  // namespace

template <class Stream>
net::awaitable<bool> answerFanListener(Stream& s, beast::flat_buffer&, RequestParser& p,
                                       const std::shared_ptr<RelaySession>& session, const std::string& rest,
                                       std::shared_ptr<rtc::RtcServer> rtc) {
  auto& req = p.get();
  if (!session->fan || (rest != "ws3" && rest != "ws3/screen") || !websocket::is_upgrade(req)) co_return false;
  std::string target(req.target());
  auto qm = target.find('?');
  std::string rawQuery = qm == std::string::npos ? std::string() : target.substr(qm + 1);
  bool screen = rest == "ws3/screen";
  std::string pk = queryValue(rawQuery, "pk"), k = queryValue(rawQuery, "k");
  if (screen && !co_await allowed(session, pk, k)) {
    auto res = errorResponse(http::status::forbidden, "password needed", req.version(), false);
    error_code ec;
    co_await http::async_write(s, res, net::redirect_error(net::use_awaitable, ec));
    co_return true;
  }
  if (!co_await acceptUpgrade(s, req)) co_return true;
  // The listener bounds its own waits (the out's write limit, the sound listener's silence).
  s.withoutTimeouts();
  // The WebSocket takes the connection: the request's tasks, buffer and parser end once
  // the listener's own task has started, so a listener holds only what it streams with.
  // The studio refuses bigger listener messages anyway; a bigger one closes the listener
  // before the relay holds it.
  auto ws = std::make_shared<ListenerSocket>(std::move(s), ListenerSocket::Role::Server, kListenerMessageMax);
  auto ex = co_await net::this_coro::executor;
  if (screen) spawnListener(ex, handlePicture(ws, session, std::move(rawQuery), std::move(pk), std::move(k)));
  else spawnListener(ex, handleSound(ws, session, std::move(rawQuery), std::move(rtc)));
  co_return true;
}

template net::awaitable<bool> answerFanListener<ListenerStream>(ListenerStream&, beast::flat_buffer&, RequestParser&,
                                                                const std::shared_ptr<RelaySession>&,
                                                                const std::string&, std::shared_ptr<rtc::RtcServer>);

}  // namespace rv
