/*
 * Sorts packets by their leading bytes, and wraps or unwraps them for TCP without holding state.
 */
#include "Demux.h"

namespace rv::rtc {

PacketKind classifyPacket(ByteView p) {
  if (p.empty()) return PacketKind::Other;
  std::uint8_t b = p[0];
  if (b <= 3) return PacketKind::Stun;
  if (b >= 20 && b <= 63) return PacketKind::Dtls;
  if (b >= 128 && b <= 191) {
    if (p.size() < 2) return PacketKind::Other;
    std::uint8_t pt = p[1];
    // This byte includes RTP's marker bit, so payload type 72 with the marker set reads as 200 and
    // counts as RTCP.
    return (pt >= 192 && pt <= 223) ? PacketKind::Rtcp : PacketKind::Rtp;
  }
  return PacketKind::Other;
}

TcpFrameRead readTcpFrame(ByteView in) {
  TcpFrameRead r;
  if (in.size() < 2) return r;
  std::size_t len = be16(in.data());
  if (in.size() - 2 < len) return r;
  r.status = TcpFrameStatus::Frame;
  r.frame = in.subspan(2, len);
  r.consumed = 2 + len;
  return r;
}

Bytes tcpFrame(ByteView packet) {
  // A size of 65536 would be cut to a length of 0.
  if (packet.size() > 0xFFFF) return {};
  Bytes b;
  b.reserve(packet.size() + 2);
  append16(b, std::uint16_t(packet.size()));
  b.insert(b.end(), packet.begin(), packet.end());
  return b;
}

}  // namespace rv::rtc
