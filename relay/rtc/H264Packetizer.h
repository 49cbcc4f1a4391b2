// H.264 over RTP (RFC 6184, packetization mode 1): an Annex-B access unit becomes RTP
// payloads. Parameter sets travel together in one STAP-A, a NAL unit that fits goes
// alone, a larger one is cut into FU-A fragments; access unit delimiters are dropped.
#pragma once
#include <vector>

#include "Bytes.h"

namespace rv::rtc {

// The NAL units of an Annex-B stream (3- or 4-byte start codes), without start codes.
std::vector<ByteView> splitAnnexB(ByteView au);

// RTP payloads for one access unit, each at most `maxPayload` bytes; the last one carries
// the marker bit.
std::vector<Bytes> packetizeH264(ByteView au, std::size_t maxPayload);

}  // namespace rv::rtc
