// What arrives on the one UDP port (and inside ICE-TCP frames): STUN, DTLS or SRTP/SRTCP,
// told apart by the first byte (RFC 7983), RTCP from RTP by the payload type (RFC 5761).
// And the ICE-TCP framing (RFC 4571): each packet behind a 2-byte big-endian length.
#pragma once
#include <cstddef>
#include <cstdint>

#include "Bytes.h"

namespace rv::rtc {

enum class PacketKind { Stun, Dtls, Rtp, Rtcp, Other };

PacketKind classifyPacket(ByteView p);

enum class TcpFrameStatus { NeedMore, Frame };

struct TcpFrameRead {
  TcpFrameStatus status = TcpFrameStatus::NeedMore;
  ByteView frame;             // points into the input
  std::size_t consumed = 0;   // length prefix plus frame
};

// Reads one frame from the front of a TCP stream's buffered bytes. A zero-length frame
// is a frame like any other (its caller ignores it).
TcpFrameRead readTcpFrame(ByteView in);

// The packet behind its length; packets over 65535 bytes cannot be framed (empty answer).
Bytes tcpFrame(ByteView packet);

}  // namespace rv::rtc
