/*
 * Converts between frame headers and their 12 wire bytes. readFrame keeps nothing between calls,
 * so an incomplete frame is parsed again from its header once more bytes are in the buffer.
 */
#include "MuxFrame.h"

namespace rv::mux {

namespace {
std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}
void put32(std::uint8_t* p, std::uint32_t v) {
  p[0] = std::uint8_t(v >> 24);
  p[1] = std::uint8_t(v >> 16);
  p[2] = std::uint8_t(v >> 8);
  p[3] = std::uint8_t(v);
}
}  // namespace

std::array<std::uint8_t, kHeaderSize> FrameHeader::encode() const {
  std::array<std::uint8_t, kHeaderSize> h{};
  h[0] = kVersion;
  h[1] = std::uint8_t(type);
  h[2] = std::uint8_t(flags >> 8);
  h[3] = std::uint8_t(flags);
  put32(&h[4], streamId);
  put32(&h[8], length);
  return h;
}

ReadResult readFrame(std::span<const std::uint8_t> in, std::uint32_t maxPayload) {
  ReadResult r;
  if (in.size() < kHeaderSize) return r;
  if (in[0] != kVersion || in[1] > std::uint8_t(FrameType::GoAway)) {
    r.status = ReadStatus::Malformed;
    return r;
  }
  r.header.type = FrameType(in[1]);
  r.header.flags = std::uint16_t((in[2] << 8) | in[3]);
  r.header.streamId = be32(&in[4]);
  r.header.length = be32(&in[8]);
  std::size_t payload = 0;
  if (r.header.type == FrameType::Data) {
    // Tested before the wait for the payload, so an oversized length is refused from the header
    // alone and its bytes are never buffered.
    if (r.header.length > maxPayload) {
      r.status = ReadStatus::Malformed;
      return r;
    }
    payload = r.header.length;
  }
  // The first size check keeps this subtraction from wrapping. A Ping whose length is 5000 still
  // needs only 12 bytes, as payload stays 0.
  if (in.size() - kHeaderSize < payload) return r;  // NeedMore
  r.status = ReadStatus::Frame;
  r.payload = in.subspan(kHeaderSize, payload);
  r.consumed = kHeaderSize + payload;
  return r;
}

}  // namespace rv::mux
