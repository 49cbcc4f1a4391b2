// One listener's call: the layers stacked as the protocol reads. Datagrams from the port
// go to ICE (STUN), DTLS or SRTP by their first byte; only addresses that passed an
// authenticated check are heard. Once DTLS is up, SRTP keys come from it, the browser's
// Opus packets become voice frames, and its RTCP feeds the loss, the bandwidth estimate,
// key requests and NACK resends. Outgoing: the studio's voice frames and pictures.
// Free of sockets and tasks: the owner hands datagrams in, calls tick(), and sends what
// `send` gives it. Every method may be called from any thread.
#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Bytes.h"
#include "Dtls.h"
#include "Endpoint.h"
#include "IceLite.h"
#include "MediaRules.h"
#include "Rtp.h"
#include "Sdp.h"
#include "Srtp.h"

namespace rv::rtc {

struct PeerSetup {
  std::shared_ptr<DtlsCertificate> cert;
  std::string address;  // announced in the host candidates
  int port = 0;
};

class Peer {
 public:
  using Clock = MediaClock;
  // A datagram for the browser at `to` (over TCP: one ICE-TCP frame's content).
  using Send = std::function<void(ByteView datagram, const Endpoint& to)>;
  struct Events {
    std::function<void(bool up)> state;     // true when the call is up, false when it goes down
    std::function<void(ByteView opus)> voice;  // one Opus packet of the listener's voice
    std::function<void(int channel)> keyRequest;  // PLI or FIR on a picture track
  };
  static constexpr std::size_t kMaxRtpPayload = 1100;  // with SRTP and framing well under 1200

  struct Made {
    std::shared_ptr<Peer> peer;
    std::string answer;
    std::string error;
  };
  static Made make(const PeerSetup& setup, std::string_view offerSdp, Send send, Events events,
                   Clock::time_point now);

  ~Peer();
  const std::string& localUfrag() const { return ufrag_; }
  bool voice() const { return voice_; }  // the offer had an audio section

  // A datagram from the port; true when `from` has passed a check (the owner may route
  // that address to this peer from now on).
  bool incoming(ByteView datagram, const Endpoint& from, Clock::time_point now);
  // Timers: DTLS retransmission, consent freshness, sender reports. Call every 100 ms or so.
  void tick(Clock::time_point now);

  // One 20 ms Opus frame from the studio.
  void writeVoice(ByteView opus, Clock::time_point now);
  // One access unit (Annex-B) for channel 0 (screen) or 1 (camera), standing for `duration`.
  // Returns the bytes sent (0 when the call is not up or has no such track).
  std::size_t sendPicture(int channel, ByteView au, Clock::duration duration);

  void close();
  bool up() const;
  bool closed() const;

  // The worst loss fraction (0..255) reported since it was last taken, and the browser's
  // latest bandwidth estimate in bit/s (0 until it sends one).
  int takeLost() { return lost_.exchange(0); }
  int lost() const { return lost_.load(); }
  std::uint64_t remb() const { return remb_.load(); }

 private:
  Peer() = default;
  using Pending = std::vector<std::function<void()>>;
  void sendTo(ByteView datagram);
  void sendRtp(Bytes plain);
  void onDtls(ByteView datagram, const Endpoint& from, Pending& pending);
  void onRtp(ByteView datagram, Pending& pending);
  void onRtcp(ByteView datagram, Pending& pending);
  void goDown(Pending& pending);
  void senderReports(Clock::time_point now);
  static void run(Pending& pending);

  mutable std::mutex mu_;
  Send send_;
  Events events_;
  std::string ufrag_;
  bool voice_ = false;
  std::unique_ptr<IceLite> ice_;
  std::unique_ptr<DtlsTransport> dtls_;
  std::unique_ptr<SrtpSession> srtp_;
  bool up_ = false;
  bool down_ = false;
  bool closed_ = false;

  // Voice out and in.
  std::optional<RtpStream> voiceOut_;
  int voiceInPt_ = -1;
  std::uint32_t voiceFrames_ = 0;  // 20 ms frames written or declared lost
  std::optional<Clock::time_point> voiceLast_;
  std::optional<std::uint16_t> voiceInSeq_;
  // Pictures: 0 screen, 1 camera.
  std::optional<RtpStream> video_[2];
  std::uint32_t videoTicks_[2] = {0, 0};
  std::uint64_t videoPackets_ = 0;  // first sends, for the test hook that drops some
  Clock::time_point lastReport_{};

  std::atomic<int> lost_{0};
  std::atomic<std::uint64_t> remb_{0};
};

}  // namespace rv::rtc
