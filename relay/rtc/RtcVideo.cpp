/*
 * Connects one listener's call to the picture feeds and switches between two variants as loss
 * changes. start joins the sharp variant, hands the call a key request function and spawns watch,
 * which checks the loss on a timer until end is called. The feed functions run with mu_ held, so
 * they must not call light() or end() on the same object from inside, as the mutex is not
 * recursive.
 */
#include "RtcVideo.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>

#include "Log.h"

namespace rv::rtc {

namespace net = boost::asio;

std::shared_ptr<RtcVideo> RtcVideo::start(net::any_io_executor ex, std::string sessionId, std::shared_ptr<RtcPeer> peer,
                                          RtcVideoFeeds feeds) {
  std::shared_ptr<RtcVideo> v(new RtcVideo(ex));
  v->session_ = std::move(sessionId);
  v->peer_ = std::move(peer);
  v->feeds_ = std::move(feeds);
  if (v->feeds_.join) v->feeds_.join(false, true);
  std::weak_ptr<RtcVideo> weak = v;
  // The peer stores this function and this object owns the peer, so a strong pointer here would be
  // a cycle that keeps both alive.
  v->peer_->setKeyFn([weak] {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard lock(self->mu_);
    if (!self->ended_ && self->gate_.allow(MediaClock::now()) && self->feeds_.askKey) self->feeds_.askKey();
  });
  net::co_spawn(ex, v->watch(), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      logLine(std::string("webrtc picture watch: ") + x.what());
    }
  });
  return v;
}

bool RtcVideo::light() const {
  std::lock_guard lock(mu_);
  return quality_.light();
}

void RtcVideo::end() {
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    ended_ = true;
    if (feeds_.leave) feeds_.leave();
  }
  peer_->setKeyFn(nullptr);
  // The timer is cancelled on its own executor, where watch uses it. ended_ is already set by
  // then, so the woken watch leaves its loop.
  net::post(timer_.get_executor(), [self = shared_from_this()] { self->timer_.cancel(); });
}

net::awaitable<void> RtcVideo::watch() {
  auto self = shared_from_this();
  // The first value is thrown away, so that the first check does not judge loss from before the
  // watch.
  peer_->takeLost();
  for (;;) {
    timer_.expires_after(kWatchEvery);
    boost::system::error_code ec;
    co_await timer_.async_wait(net::redirect_error(net::use_awaitable, ec));
    std::lock_guard lock(mu_);
    if (ended_) break;
    // The loss comes in 256ths: 64 becomes 0.25, logged as 25%.
    const double loss = peer_->takeLost() / 256.0;
    auto to = quality_.check(loss);
    if (!to) continue;
    if (feeds_.join) feeds_.join(*to, false);
    // Does not pass through gate_: the new variant's deltas cannot be decoded without a key
    // picture of its own.
    if (feeds_.askKey) feeds_.askKey();
    char line[300];
    std::snprintf(line, sizeof line, "webrtc picture quality for a listener of %s: %s (loss %.0f%%)", session_.c_str(),
                  *to ? "light" : "sharp", loss * 100);
    logLine(line);
  }
}

}  // namespace rv::rtc
