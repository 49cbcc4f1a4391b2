// Checks one listener's sound blocks: each block's frame counter must be the previous
// block's counter plus its frames (in order, nothing missed), and its format the one asked
// for. Until the asked format takes effect a listener may hear another: the 16-bit default
// when the studio greets before the relay has read the listener's format, or the studio's
// 24-bit default in a new feed's first block. Such blocks before the first one in the asked
// format are counted apart, and the order check starts anew at that first one (the move
// to another feed may repeat or skip a little). Works on the message bytes alone.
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
  enum class Result { InOrder, Gap, OutOfOrder, BeforeFormat, WrongFormat, Malformed };
  explicit BlockCheck(std::uint32_t wantBits) : want_(wantBits) {}

  Result take(std::string_view block);

  std::uint64_t blocks = 0;
  std::uint64_t missedFrames = 0;  // frames skipped by gaps
  std::uint64_t gaps = 0;
  std::uint64_t outOfOrder = 0;
  std::uint64_t beforeFormat = 0;  // blocks in another format before the asked one came
  std::uint64_t wrongFormat = 0;
  std::uint64_t malformed = 0;

 private:
  std::uint32_t want_;
  std::optional<std::uint32_t> next_;
  bool formatSeen_ = false;
};

}  // namespace fanload
