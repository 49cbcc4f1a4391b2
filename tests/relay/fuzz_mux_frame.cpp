// Feeds arbitrary bytes to the multiplexer's frame reader as a stream of frames.
#include <cstddef>
#include <cstdint>
#include <span>

#include "MuxFrame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  for (;;) {
    auto r = rv::mux::readFrame(in, 1 << 20);
    if (r.status != rv::mux::ReadStatus::Frame) break;
    if (r.consumed == 0 || r.consumed > in.size()) __builtin_trap();
    if (r.header.type == rv::mux::FrameType::Data && r.payload.size() != r.header.length) __builtin_trap();
    auto h = r.header.encode();
    (void)h;
    in = in.subspan(r.consumed);
  }
  return 0;
}
