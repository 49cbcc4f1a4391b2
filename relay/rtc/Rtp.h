// RTP (RFC 3550): the header reader, and the sending side of one outgoing stream with
// the history that answers the browser's NACKs with the very packets it lost.
#pragma once
#include <array>
#include <cstdint>
#include <optional>

#include "Bytes.h"

namespace rv::rtc {

struct RtpPacket {
  bool marker = false;
  std::uint8_t pt = 0;
  std::uint16_t seq = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc = 0;
  ByteView payload;  // points into the input, padding removed
};

enum class RtpStatus { Malformed, Packet };

struct RtpRead {
  RtpStatus status = RtpStatus::Malformed;
  RtpPacket packet;
};

// One plain (already decrypted) RTP packet: CSRCs, a header extension and padding are
// stepped over.
RtpRead readRtp(ByteView in);

// Whether `seq` is newer than `last` (signed 16-bit distance, as sequence numbers wrap).
inline bool seqNewer(std::uint16_t seq, std::uint16_t last) { return std::int16_t(std::uint16_t(seq - last)) > 0; }

class RtpStream {
 public:
  static constexpr std::size_t kHistory = 1024;  // about 2 s of sharp pictures

  RtpStream(std::uint32_t ssrc, std::uint8_t pt, std::uint32_t clock, std::uint16_t firstSeq, std::uint32_t firstTs);

  // A plain packet with the next sequence number at `timestamp` (in clock ticks past the
  // stream's first timestamp); kept for resending.
  Bytes packet(ByteView payload, bool marker, std::uint32_t timestamp);
  // The kept plain packet with this sequence number, if it is still in the history.
  std::optional<Bytes> resend(std::uint16_t seq) const;

  std::uint32_t ssrc() const { return ssrc_; }
  std::uint32_t clock() const { return clock_; }
  std::uint32_t packets() const { return packets_; }
  std::uint32_t octets() const { return octets_; }
  std::uint32_t lastTimestamp() const { return lastTs_; }
  bool sent() const { return packets_ > 0; }

 private:
  std::uint32_t ssrc_;
  std::uint8_t pt_;
  std::uint32_t clock_;
  std::uint16_t seq_;
  std::uint32_t tsBase_;
  std::uint32_t lastTs_ = 0;
  std::uint32_t packets_ = 0;
  std::uint32_t octets_ = 0;
  std::array<Bytes, kHistory> history_;
};

}  // namespace rv::rtc
