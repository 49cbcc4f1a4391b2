// Checks one listener's sound blocks: each block's frame counter must be the previous
// block's counter plus its frames (in order, nothing missed), and its format the one asked
// for. Works on the message bytes alone.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

namespace fanload {

// Format bits of a format value: "f32" 0, "s24" 0x100, "s16" 0x200, "aac" 0x400.
std::uint32_t formatBits(std::string_view value);

// Frames a sound block carries, or none when its payload does not fit its format.
std::optional<std::uint32_t> blockFrames(std::string_view block);

class BlockCheck {
 public:
  enum class Result { InOrder, Gap, OutOfOrder, WrongFormat, Malformed };
  explicit BlockCheck(std::uint32_t wantBits) : want_(wantBits) {}

  Result take(std::string_view block);

  std::uint64_t blocks = 0;
  std::uint64_t missedFrames = 0;  // frames skipped by gaps
  std::uint64_t gaps = 0;
  std::uint64_t outOfOrder = 0;
  std::uint64_t wrongFormat = 0;
  std::uint64_t malformed = 0;

 private:
  std::uint32_t want_;
  std::optional<std::uint32_t> next_;
};

}  // namespace fanload
