// RTP and RTCP readers, the port's demultiplexer, ICE-TCP framing and the H.264 packetizer.
#include "Demux.h"
#include "H264Packetizer.h"
#include "Rtcp.h"
#include "Rtp.h"

using namespace rv::rtc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteView in(data, size);
  classifyPacket(in);
  readRtp(in);
  readRtcp(in);
  for (ByteView rest = in; !rest.empty();) {
    TcpFrameRead f = readTcpFrame(rest);
    if (f.status == TcpFrameStatus::NeedMore) break;
    rest = rest.subspan(f.consumed);
  }
  for (const Bytes& p : packetizeH264(in, 100))
    if (p.size() > 100) __builtin_trap();
  return 0;
}
