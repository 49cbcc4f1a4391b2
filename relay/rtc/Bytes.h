// Big-endian byte helpers shared by the WebRTC layers' readers and writers.
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace rv::rtc {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The readers and writers here take bare pointers and check no bounds, so the caller must have
// made sure the bytes exist.
inline std::uint16_t be16(const std::uint8_t* p) { return std::uint16_t((p[0] << 8) | p[1]); }
inline std::uint32_t be24(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 16) | (std::uint32_t(p[1]) << 8) | p[2];
}
// Each cast comes before its shift, so a first byte of 0x80 or more stays clear of int's sign bit.
inline std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}
inline void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = std::uint8_t(v >> 8);
  p[1] = std::uint8_t(v);
}
inline void put32(std::uint8_t* p, std::uint32_t v) {
  p[0] = std::uint8_t(v >> 24);
  p[1] = std::uint8_t(v >> 16);
  p[2] = std::uint8_t(v >> 8);
  p[3] = std::uint8_t(v);
}
inline void append16(Bytes& b, std::uint16_t v) {
  b.push_back(std::uint8_t(v >> 8));
  b.push_back(std::uint8_t(v));
}
// The high half goes first: 0x01020304 appends 01 02 03 04. Growing may reallocate, leaving
// earlier views into b dangling.
inline void append32(Bytes& b, std::uint32_t v) {
  append16(b, std::uint16_t(v >> 16));
  append16(b, std::uint16_t(v));
}

}  // namespace rv::rtc
