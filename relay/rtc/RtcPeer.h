// `rtcPeer`: one listener's call as the listener connection uses it. Voice frames from the
// studio go straight into the call; the listener's voice goes to the studio as "OPUS"
// voice frames; pictures wait in a queue of 256 per channel and a pacing task per channel
// sends them at the browser's estimate, skipping late deltas up to the next key picture.
// Key requests (the browser's PLI or FIR, and the pacer's own) go to `keyFn`.
#pragma once
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "RtcServer.h"

namespace rv::rtc {

class RtcPeer : public std::enable_shared_from_this<RtcPeer> {
 public:
  static constexpr std::size_t kQueue = 256;
  // A binary message to the studio over the listener's control connection.
  using StudioSender = std::function<void(Bytes message)>;
  using StateFn = std::function<void(bool up)>;

  struct Made {
    std::shared_ptr<RtcPeer> peer;
    std::string answer;
    std::string error;
  };
  // `newRTCPeer`: without a port (WebRTC off) the error is "webrtc off".
  static Made make(boost::asio::any_io_executor ex, const std::shared_ptr<RtcServer>& server, std::string_view offerSdp,
                   StudioSender studio, StateFn state);
  ~RtcPeer();

  // `write`: one 20 ms Opus frame from the studio.
  void write(ByteView opus);
  // `video`: one picture (the frame without its 8-byte header) for channel 0 or 1.
  void video(int channel, ByteView accessUnit, bool key);
  // What a key request does; none until pictures go over the call.
  void setKeyFn(std::function<void()> fn);
  void close();

  bool voice() const { return peer_->voice(); }
  int takeLost() { return peer_->takeLost(); }
  std::uint64_t remb() const { return peer_->remb(); }
  const std::shared_ptr<Peer>& peer() const { return peer_; }

 private:
  struct VFrame {
    Bytes au;  // empty: a loss marker
    bool key = false;
    MediaClock::time_point at;
  };
  struct Channel {
    explicit Channel(boost::asio::any_io_executor ex) : wake(ex) {}
    std::deque<VFrame> queue;  // guarded by mu_
    boost::asio::steady_timer wake;
  };

  explicit RtcPeer(boost::asio::any_io_executor ex);
  boost::asio::awaitable<void> pace(int channel);
  void askKey();
  bool offer(Channel& ch, VFrame f);

  boost::asio::any_io_executor ex_;
  std::shared_ptr<Peer> peer_;
  std::mutex mu_;  // guards the queues, keyFn_ and done_
  Channel channels_[2];
  std::shared_ptr<std::function<void()>> keyFn_;
  bool done_ = false;
};

}  // namespace rv::rtc
