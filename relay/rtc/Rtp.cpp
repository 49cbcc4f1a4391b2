/*
 * Parses received RTP packets and builds the outgoing ones of a stream. RtpStream numbers each
 * packet it builds and keeps a copy, from which resend answers for a lost sequence number until a
 * later packet takes the slot.
 */
#include "Rtp.h"

#include <algorithm>

namespace rv::rtc {

RtpRead readRtp(ByteView in) {
  RtpRead r;
  if (in.size() < 12 || (in[0] >> 6) != 2) return r;
  // The header grows with its options: one CSRC entry gives 16, and an extension of two words then
  // moves the payload to 16 + 4 + 8 = 28.
  std::size_t at = 12 + 4 * std::size_t(in[0] & 0x0F);
  if (in.size() < at) return r;
  if (in[0] & 0x10) {
    if (in.size() < at + 4) return r;
    std::size_t extWords = be16(&in[at + 2]);
    at += 4 + 4 * extWords;
    if (in.size() < at) return r;
  }
  std::size_t end = in.size();
  if (in[0] & 0x20) {
    // The last byte counts the padding including itself, so 0 is invalid. Padding may fill all the
    // space after the header, which leaves an empty payload.
    std::size_t pad = in[end - 1];
    if (pad == 0 || end - at < pad) return r;
    end -= pad;
  }
  RtpPacket& p = r.packet;
  p.marker = (in[1] & 0x80) != 0;
  p.pt = in[1] & 0x7F;
  p.seq = be16(&in[2]);
  p.timestamp = be32(&in[4]);
  p.ssrc = be32(&in[8]);
  p.payload = in.subspan(at, end - at);
  r.status = RtpStatus::Packet;
  return r;
}

RtpStream::RtpStream(std::uint32_t ssrc, std::uint8_t pt, std::uint32_t clock, std::uint16_t firstSeq,
                     std::uint32_t firstTs)
    : ssrc_(ssrc), pt_(pt), clock_(clock), seq_(firstSeq), tsBase_(firstTs) {}

Bytes RtpStream::packet(ByteView payload, bool marker, std::uint32_t timestamp) {
  Bytes p(12 + payload.size());
  p[0] = 0x80;
  p[1] = std::uint8_t((marker ? 0x80 : 0) | (pt_ & 0x7F));
  put16(&p[2], seq_);
  // timestamp is relative to the stream's start, and the sum wraps at 32 bits: base 4294967000
  // plus 960 gives 664.
  lastTs_ = tsBase_ + timestamp;
  put32(&p[4], lastTs_);
  put32(&p[8], ssrc_);
  std::copy(payload.begin(), payload.end(), p.begin() + 12);
  history_[seq_ % kHistory] = p;
  ++seq_;
  ++packets_;
  octets_ += std::uint32_t(payload.size());
  return p;
}

std::optional<Bytes> RtpStream::resend(std::uint16_t seq) const {
  const Bytes& p = history_[seq % kHistory];
  // A slot is empty at first and is later reused by other numbers, so the number stored in the
  // packet itself decides.
  if (p.size() < 12 || be16(&p[2]) != seq) return std::nullopt;
  return p;
}

}  // namespace rv::rtc
