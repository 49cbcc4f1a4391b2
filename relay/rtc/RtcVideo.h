// `rtcVideo`: a listener's pictures over the call. The fan-out side supplies how to join a
// picture variant, ask its studio feed for a key picture and leave; this class owns the
// rules: key requests through the call at most one per 3 s, and the 2-second loss watch
// that moves between the sharp ("v:1") and the light ("v:1lo") variant.
#pragma once
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "MediaRules.h"
#include "RtcPeer.h"

namespace rv::rtc {

struct RtcVideoFeeds {
  // Leaves the current variant (if any) and joins the given one; `light` false is "v:1".
  // The first call joins with replay, later ones without (the fan-out's own rules).
  std::function<void(bool light, bool first)> join;
  std::function<void()> askKey;  // on the current variant's feed
  std::function<void()> leave;
};

class RtcVideo : public std::enable_shared_from_this<RtcVideo> {
 public:
  static constexpr auto kWatchEvery = std::chrono::seconds(2);

  // `startRTCVideo`: joins the sharp variant, routes the call's key requests, starts the watch.
  static std::shared_ptr<RtcVideo> start(boost::asio::any_io_executor ex, std::string sessionId,
                                         std::shared_ptr<RtcPeer> peer, RtcVideoFeeds feeds);
  // `end`, once: the watch stops, key requests do nothing, the variant is left.
  void end();
  bool light() const;

 private:
  RtcVideo(boost::asio::any_io_executor ex) : timer_(ex) {}
  boost::asio::awaitable<void> watch();

  boost::asio::steady_timer timer_;
  std::string session_;
  std::shared_ptr<RtcPeer> peer_;
  RtcVideoFeeds feeds_;
  mutable std::mutex mu_;  // guards the variant against key requests that use it
  QualityWatch quality_;
  KeyRequestGate gate_;
  bool ended_ = false;
};

}  // namespace rv::rtc
