// SDP as the browser's call offer uses it, and the relay's answer. The reader keeps what
// the answer and the transport need: ICE credentials, the DTLS fingerprint and role, the
// media sections with their mids, directions and codecs (rtpmap, fmtp, rtcp-fb), and the
// BUNDLE group. Pure text work.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rv::rtc {

enum class Direction { SendRecv, SendOnly, RecvOnly, Inactive };

struct SdpCodec {
  int pt = -1;
  std::string name;  // as written ("opus", "H264")
  int clock = 0;
  int channels = 1;
  std::string fmtp;
  std::vector<std::string> feedback;  // "nack", "nack pli", "goog-remb", ...
};

struct SdpMedia {
  std::string kind;  // "audio", "video", "application"
  int port = 0;
  std::string proto;
  std::vector<std::string> formats;  // as listed on the m= line
  std::string mid;
  Direction direction = Direction::SendRecv;
  std::vector<SdpCodec> codecs;
  std::optional<std::uint32_t> ssrc;  // the browser's first sending source
  std::string iceUfrag, icePwd, fingerprint, setup;
};

struct SdpOffer {
  std::vector<SdpMedia> media;
  std::vector<std::string> bundle;
  // Taken from the session or, when absent there, from the first media section.
  std::string iceUfrag, icePwd;
  std::string fingerprint;  // the sha-256 value, upper-case hex with colons
  std::string setup;        // "actpass", "active" or "passive"
};

struct SdpRead {
  std::optional<SdpOffer> offer;
  std::string error;  // why the offer cannot be used
};

// Offers are at most 65535 bytes (the listener connection's limit); larger ones and
// offers without ICE credentials or a sha-256 fingerprint are refused.
SdpRead readOffer(std::string_view text);

// The profiles the relay sends pictures in, most wanted first, with the payload types
// a fresh set-up would give them; an answer reuses the browser's numbers instead.
struct H264Profile {
  const char* profileLevelId;
  int defaultPt;
};
inline constexpr H264Profile kH264Profiles[] = {{"4d001f", 102}, {"42e01f", 104}, {"42001f", 106}, {"640c1f", 108}};
inline constexpr int kOpusDefaultPt = 111;

// What the answer does with each offered section.
enum class MediaRole { Rejected, Voice, Screen, Camera };

struct AnswerSection {
  MediaRole role = MediaRole::Rejected;
  std::string mid;
  int sendPt = -1;               // the payload type the relay sends with
  std::vector<int> acceptedPts;  // every payload type the answer lists
  bool receives = false;         // the browser sends on it (the voice from the microphone)
  bool sends = false;
};

struct AnswerParams {
  std::string iceUfrag, icePwd;
  std::string fingerprint;  // sha-256, upper-case hex with colons
  std::string address;      // announced host candidate address (IPv4)
  int port = 0;
  std::uint32_t voiceSsrc = 0, screenSsrc = 0, cameraSsrc = 0;
  std::string cname;
  std::uint64_t sessionId = 0;
};

struct Answer {
  std::string sdp;
  std::vector<AnswerSection> sections;  // one per offered section, in order
  bool voice = false;                    // the offer held an audio section
};

// The relay's answer: ICE lite, DTLS passive, one voice section (Opus) when the offer had
// audio, the first two video sections the browser receives as screen and camera (H.264),
// every other section rejected; a host candidate on UDP and a passive one on TCP.
Answer writeAnswer(const SdpOffer& offer, const AnswerParams& p);

}  // namespace rv::rtc
