/*
 * Runs a session's studio feeds as coroutines. feedFor finds or makes a feed and starts its task,
 * which dials the studio, hands each message to the feed's state and dials again when the link
 * ends. The entry in feeds is what keeps a task going: once it is erased or replaced, the task
 * stops. Texts to the studio pass through one queue per link, so two writes never overlap. The map
 * and the feeds' fields have no lock, so these functions must not run on two threads at once.
 */
#include "FanSession.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/rand.h>

#include <algorithm>

#include "Log.h"

namespace rv {
namespace net = boost::asio;
using boost::system::error_code;
using namespace std::chrono_literals;

namespace {

// "fan" and 16 hex digits, 19 characters that can go into a URL path without escaping.
std::string newViewer() {
  unsigned char b[8];
  RAND_bytes(b, sizeof b);
  static const char* hex = "0123456789abcdef";
  std::string v = "fan";
  for (unsigned char c : b) {
    v += hex[c >> 4];
    v += hex[c & 15];
  }
  return v;
}

net::awaitable<void> sleepFor(std::chrono::milliseconds d) {
  net::steady_timer t(co_await net::this_coro::executor, d);
  // An error lands in ec and is dropped, so a cancelled wait ends the sleep instead of throwing.
  error_code ec;
  co_await t.async_wait(net::redirect_error(net::use_awaitable, ec));
}


std::string formatText(const std::string& format) {
  return nlohmann::json{{"type", "format"}, {"value", format}}.dump();
}

// A feed's life (`run`): dial, pump, dial again while it is still the session's feed.
net::awaitable<void> runFeed(std::shared_ptr<FanSession> fs, std::shared_ptr<Feed> f) {
  const std::string key = f->state.key();
  // Compares the feed itself, not just its key: after an idle stop, feedFor may already have put a
  // new feed under the same key.
  auto alive = [&] {
    auto it = fs->feeds.find(key);
    return it != fs->feeds.end() && it->second == f;
  };
  // Dereferenced unchecked, so a feed may only be made for a key that feedPath accepts.
  std::string path = *relay::feedPath(key, fs->viewer);
  while (alive()) {
    auto session = fs->session.lock();
    if (!session || session->mux->isClosed()) {
      // Without the studio session no dial can succeed, so the listeners are closed too. When only
      // a feed's link is lost, their outs stay open and the next link serves them.
      for (auto& o : f->state.outs()) o->close();
      if (alive()) fs->feeds.erase(key);
      co_return;
    }
    auto ws = co_await dialControl(session, path, true);
    // Released before the long read loop, so that a running feed does not keep its session alive.
    session.reset();
    if (!ws) {
      co_await sleepFor(1s);
      continue;
    }
    auto silence = std::make_shared<FeedSilence>(fs->ex);
    silence->watch(ws);
    auto texts = std::make_shared<FeedTexts>();
    if (!f->state.video()) co_await sendFeedText(texts, ws, formatText(f->format));
    // Set only after the format text had its turn; until then askKey finds no link and does
    // nothing.
    f->conn = ws;
    f->texts = texts;
    for (;;) {
      error_code ec;
      std::string bytes;
      bool text = false;
      auto got = co_await ws->read(bytes, text, ec);
      // The feed may have been removed while the read waited, so alive is asked again before the
      // message is used.
      if (ec || !alive()) break;
      silence->heard = std::chrono::steady_clock::now();
      // The studio sends no pings; a control frame only shows the feed is alive.
      if (got != StudioSocket::Got::Message) continue;
      // A message of many small frames grew its string by doubling; the copy that
      // listeners' queues keep is trimmed to its size.
      if (bytes.capacity() - bytes.size() > bytes.size() / 8) bytes.shrink_to_fit();
      auto m = relay::wsMsg(text ? relay::WsMsg::Text : relay::WsMsg::Binary, std::move(bytes));
      if (!f->state.video()) {
        // The studio starts each feed afresh on "hello"; the format is said again.
        if (f->state.soundStep(m) == relay::FanFeed::Step::Hello)
          net::co_spawn(co_await net::this_coro::executor, sendFeedText(texts, ws, formatText(f->format)), net::detached);
      } else if (f->state.pictureStep(m, relay::FanFeed::Clock::now())) {
        fs->askKey(f);
      }
    }
    // The pending wait holds the socket and would otherwise arm itself again.
    silence->timer.cancel();
    if (f->conn == ws) {
      f->conn.reset();
      f->texts.reset();
    }
    ws->next_layer().reset();
    // The next link's pictures do not continue this group, and a replay must not join the two.
    f->state.clearGroups();
    if (!alive()) break;
    co_await sleepFor(300ms);
  }
}

}  // namespace

// Messages only move heard; the timer is not restarted for each. When it fires, it either finds
// the full limit passed in silence or arms itself again for the latest heard plus limit.
void FeedSilence::watch(std::shared_ptr<StudioSocket> ws) {
  timer.expires_at(heard + limit);
  timer.async_wait([self = shared_from_this(), ws](error_code ec) {
    if (ec) return;
    if (std::chrono::steady_clock::now() - self->heard >= self->limit) ws->next_layer().reset();
    else self->watch(ws);
  });
}

net::awaitable<void> sendFeedText(std::shared_ptr<FeedTexts> texts, std::shared_ptr<StudioSocket> ws,
                                  std::string text, std::chrono::milliseconds deadline) {
  // A text already waiting is not added again, so several key requests become one. A text being
  // written has left the queue, so an equal one may still follow it.
  if (std::find(texts->queue.begin(), texts->queue.end(), text) == texts->queue.end())
    texts->queue.push_back(std::move(text));
  // The caller already writing will send this text too, so returning here does not mean it has
  // left.
  if (texts->writing) co_return;
  texts->writing = true;
  net::steady_timer timer(co_await net::this_coro::executor);
  while (!texts->queue.empty()) {
    // Taken out before the wait, because other callers may add to the queue during the write.
    std::string next = std::move(texts->queue.front());
    texts->queue.erase(texts->queue.begin());
    timer.expires_after(deadline);
    // Shared with the handler, which can still run after cancel, even once this coroutine has
    // ended.
    auto late = std::make_shared<bool>(false);
    timer.async_wait([ws, late](error_code ec) {
      if (ec) return;
      *late = true;
      ws->next_layer().reset();
    });
    error_code ec;
    co_await ws->write(relay::WsText, net::buffer(next), ec);
    timer.cancel();
    if (ec || *late) {
      // The rest was meant for this link; the next one starts with its own FeedTexts and says its
      // format again.
      texts->queue.clear();
      break;
    }
  }
  texts->writing = false;
  std::vector<std::string>().swap(texts->queue);  // empty now; its storage goes too
}

// One per relay session, made on first use; later calls ignore ex. The session owns it and it
// holds the session only weakly, so neither keeps the other alive in a circle.
std::shared_ptr<FanSession> FanSession::of(const std::shared_ptr<RelaySession>& s, net::any_io_executor ex) {
  auto& fs = s->fanSession;
  if (!fs) {
    fs = std::make_shared<FanSession>();
    fs->session = s;
    fs->ex = ex;
    fs->viewer = newViewer();
  }
  return fs;
}

void FanSession::watch(std::weak_ptr<Liveness> l) {
  watched_.push_back(std::move(l));
  // One timer serves every watched listener; a second sweepLater here would cancel the wait
  // already running.
  if (sweeping_) return;
  if (!sweeper_) sweeper_ = std::make_unique<net::steady_timer>(ex);
  sweeping_ = true;
  sweepLater();
}

void FanSession::sweepLater() {
  sweeper_->expires_after(kSweepEvery);
  // Held weakly, so a pending sweep does not keep the session's feeds alive.
  sweeper_->async_wait([w = weak_from_this()](error_code ec) {
    auto fs = w.lock();
    if (ec || !fs) return;
    auto now = std::chrono::steady_clock::now();
    std::erase_if(fs->watched_, [&](const std::weak_ptr<Liveness>& weak) {
      auto l = weak.lock();
      if (!l) return true;
      if (now - l->last >= kSilence) l->out->close();  // its entry goes once the listener has
      return false;
    });
    // Sweeping stops when nobody is left, and the next watch starts it again.
    fs->sweeping_ = !fs->watched_.empty();
    if (fs->sweeping_) fs->sweepLater();
  });
}

// Null when no feed exists for the key and the relay session is gone.
std::shared_ptr<Feed> FanSession::feedFor(const std::string& key) {
  if (auto it = feeds.find(key); it != feeds.end()) return it->second;
  auto session = this->session.lock();
  if (!session) return nullptr;
  auto f = std::make_shared<Feed>(key);
  if (key.rfind("a:", 0) == 0) f->format = key.substr(2);
  // Stored before the task starts, since runFeed ends at once if it does not find itself in the
  // map.
  feeds[key] = f;
  net::co_spawn(ex, runFeed(shared_from_this(), f), net::detached);
  return f;
}

void FanSession::add(const std::shared_ptr<Feed>& f, const std::shared_ptr<relay::Sub>& s, bool replay) {
  // Clearing idle as well as cancelling covers a handler already on its way: it no longer finds
  // its own timer there and leaves the feed alone.
  if (f->idle) {
    f->idle->cancel();
    f->idle.reset();
  }
  f->state.addWith(s, replay);
  // This listener was given no history, so a key picture is requested now rather than awaited.
  if (replay && s->rtc) askKey(f);
}

void FanSession::remove(const std::shared_ptr<Feed>& f, const std::shared_ptr<relay::Sub>& s) {
  // Only the last listener's leaving starts the 15 s wait, and a wait already running is not
  // extended. Someone returning within it finds the feed still connected.
  if (!f->state.remove(s) || f->idle) return;
  f->idle = std::make_shared<net::steady_timer>(ex, 15s);
  std::weak_ptr<FanSession> weak = weak_from_this();
  f->idle->async_wait([weak, f, timer = f->idle](error_code ec) {
    auto fs = weak.lock();
    if (ec || !fs || f->idle != timer) return;
    f->idle.reset();
    auto it = fs->feeds.find(f->state.key());
    // `stopIfIdle`: the run task notices at its next message that it is no longer alive.
    if (f->state.subCount() == 0 && it != fs->feeds.end() && it->second == f) {
      fs->feeds.erase(it);
      if (f->conn) f->conn->next_layer().reset();
    }
  });
}

void FanSession::askKey(const std::shared_ptr<Feed>& f) {
  if (!f->conn) return;
  // The task gets its own references to the queue and socket, so a redial meanwhile cannot mix two
  // links.
  net::co_spawn(ex, sendFeedText(f->texts, f->conn, R"({"type":"key"})"), net::detached);
}

}  // namespace rv
