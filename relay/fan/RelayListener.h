// The relay answering a fan-out session's listener WebSockets ("ws3", "ws3/screen")
// itself: sound from shared feeds, a control connection per sound listener, the password
// probe for picture listeners and their move between light and sharp pictures. A sound
// listener may also call the relay over WebRTC (`rtc`, none when WebRTC is off).
#pragma once
#include <utility>

#include "Relay.h"

namespace rv {

// True when the request was a fan-out listener's and has been answered (the connection
// is then done); false leaves it to the proxy.
template <class Stream>
boost::asio::awaitable<bool> answerFanListener(Stream& s, boost::beast::flat_buffer& buf, RequestParser& p,
                                               const std::shared_ptr<RelaySession>& session,
                                               const std::string& rest, std::shared_ptr<rtc::RtcServer> rtc);

}  // namespace rv
