/*
 * Runs a Peer on an Asio executor. Pictures from any thread enter a queue per channel, and one
 * coroutine per channel takes them out, lets PaceRule choose, sends through the Peer and rests
 * according to the browser's estimate; voice goes straight to the Peer. mu_ guards the queues,
 * done_ and keyFn_, while the wake timers are cancelled by handlers posted to the executor. The
 * owner must call close(): each coroutine keeps the object alive until it sees done_.
 */
#include "RtcPeer.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "Log.h"

namespace rv::rtc {

namespace net = boost::asio;
using boost::system::error_code;
using namespace std::chrono_literals;

RtcPeer::RtcPeer(net::any_io_executor ex) : ex_(ex), channels_{Channel(ex), Channel(ex)} {}

RtcPeer::~RtcPeer() = default;

RtcPeer::Made RtcPeer::make(net::any_io_executor ex, const std::shared_ptr<RtcServer>& server, std::string_view offerSdp,
                            StudioSender studio, StateFn state) {
  Made made;
  if (!server) {
    made.error = "webrtc off";
    return made;
  }
  std::shared_ptr<RtcPeer> p(new RtcPeer(ex));
  // The Peer is owned by this object and holds the callbacks, so a strong pointer in them would
  // form a cycle and neither would be freed.
  std::weak_ptr<RtcPeer> weak = p;
  Peer::Events ev;
  ev.state = std::move(state);
  ev.voice = [studio = std::move(studio)](ByteView opus) {
    // Each voice packet gets these four bytes in front before it goes to the studio.
    Bytes frame = {'O', 'P', 'U', 'S'};
    frame.insert(frame.end(), opus.begin(), opus.end());
    if (studio) studio(std::move(frame));
  };
  ev.keyRequest = [weak](int) {
    if (auto self = weak.lock()) self->askKey();
  };
  Peer::Made pm = server->newPeer(offerSdp, std::move(ev));
  if (!pm.peer) {
    made.error = pm.error;
    return made;
  }
  // Set before the coroutines start, since they use peer_ without a null test.
  p->peer_ = std::move(pm.peer);
  for (int ch = 0; ch < 2; ++ch)
    net::co_spawn(ex, p->pace(ch), [](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        logLine(std::string("webrtc pacing: ") + x.what());
      }
    });
  made.peer = std::move(p);
  made.answer = std::move(pm.answer);
  return made;
}

void RtcPeer::write(ByteView opus) { peer_->writeVoice(opus, MediaClock::now()); }

// The caller holds mu_.
bool RtcPeer::offer(Channel& ch, VFrame f) {
  if (ch.queue.size() >= kQueue) return false;
  ch.queue.push_back(std::move(f));
  return true;
}

void RtcPeer::video(int channel, ByteView au, bool key) {
  if (channel < 0 || channel > 1) return;
  Channel& ch = channels_[channel];
  {
    std::lock_guard lock(mu_);
    if (done_) return;
    const auto now = MediaClock::now();
    // A dropped picture leaves a marker, so the pacer treats what follows as late.
    if (!offer(ch, VFrame{Bytes(au.begin(), au.end()), key, now})) offer(ch, VFrame{{}, false, now});
  }
  // A timer must not be used from two threads at once, so the cancel is posted rather than called
  // here; `self` keeps the object alive until it runs.
  net::post(ex_, [self = shared_from_this(), channel] { self->channels_[channel].wake.cancel(); });
}

void RtcPeer::setKeyFn(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  // Shared so that askKey can copy the pointer and call the function outside the lock, even if it
  // is replaced meanwhile.
  keyFn_ = fn ? std::make_shared<std::function<void()>>(std::move(fn)) : nullptr;
}

// Serves both the browser's key requests and the pacer's own.
void RtcPeer::askKey() {
  std::shared_ptr<std::function<void()>> fn;
  {
    std::lock_guard lock(mu_);
    fn = keyFn_;
  }
  if (fn) (*fn)();
}

void RtcPeer::close() {
  {
    std::lock_guard lock(mu_);
    if (done_) return;
    // Set before the wake-up, so a coroutine that wakes finds it and leaves its loop.
    done_ = true;
  }
  net::post(ex_, [self = shared_from_this()] {
    for (auto& ch : self->channels_) ch.wake.cancel();
  });
  // Called with mu_ released, because it runs the state callback, which may call back into this
  // object.
  peer_->close();
}

net::awaitable<void> RtcPeer::pace(int channel) {
  auto self = shared_from_this();
  static const char* names[] = {"screen", "camera"};
  Channel& ch = channels_[channel];
  PaceRule rule;
  PaceReport report(MediaClock::now());
  std::optional<MediaClock::time_point> previous;
  // Its own timer: a new picture must not cut the pause short.
  net::steady_timer rest(ex_);
  for (;;) {
    VFrame f;
    bool have = false;
    {
      std::lock_guard lock(mu_);
      if (done_) break;
      if (!ch.queue.empty()) {
        f = std::move(ch.queue.front());
        ch.queue.pop_front();
        have = true;
      }
    }
    if (!have) {
      // A cancel ends the wait early and arrives in `ec` instead of as an exception. The 1 s limit
      // makes the loop look at done_ and the queue again even if no wake-up reaches it.
      ch.wake.expires_after(1s);
      error_code ec;
      co_await ch.wake.async_wait(net::redirect_error(net::use_awaitable, ec));
      continue;
    }
    const auto now = MediaClock::now();
    if (auto line = report.due(names[channel], peer_->remb(), peer_->lost(), now)) logLine(*line);
    const bool marker = f.au.empty();
    PaceRule::Decision d = rule.next(f.key, marker, f.at, now);
    if (d.askKey) askKey();
    if (!d.send) {
      if (!marker) report.skipped();
      continue;
    }
    // Measured from the last picture chosen for sending, so skipped ones are covered: after a 500
    // ms skip the next duration is 500 ms and the timestamps keep pace.
    auto duration = pictureDuration(previous ? std::optional(now - *previous) : std::nullopt);
    previous = now;
    report.sent(peer_->sendPicture(channel, f.au, duration));
    // The estimate is read afresh for each picture: 40000 bytes at 1 Mbit/s give 320 ms of rest,
    // during which new pictures wait in the queue.
    rest.expires_after(pacePause(f.au.size(), peer_->remb()));
    error_code ec;
    co_await rest.async_wait(net::redirect_error(net::use_awaitable, ec));
  }
}

}  // namespace rv::rtc
