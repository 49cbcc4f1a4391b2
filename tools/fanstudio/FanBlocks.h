// Sound blocks as the studio's fan feeds carry them, made cheaply: the 16-byte head of
// the real blocks (frame counter, flags, song position) and a silent payload of the right
// size for the format. No I/O.
#pragma once
#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace fanstudio {

constexpr std::uint32_t kBlockFrames = 1024;
// One AAC-LC packet of 1024 frames at 320 kbit/s and 48 kHz is about 853 bytes; the
// stand-in sends filler packets of that size instead of encoding.
constexpr std::size_t kAacPacketBytes = 853;

// Format bits of a block (0 is 32-bit float), from a "format" value as the studio maps it.
std::uint32_t formatBits(std::string_view value);

// The size of one block in `bits`' format.
std::size_t blockBytes(std::uint32_t bits);

// One block of `kBlockFrames` frames starting at `counter`, playing, in `bits`' format, in
// two parts for a gather write: its 16-byte head, and its payload, which is the same in
// every block of a format (made once, never freed).
std::array<char, 16> blockHead(std::uint32_t counter, std::uint32_t bits, double position);
std::string_view blockPayload(std::uint32_t bits);

// Frames played so far on a clock that stops while paused, so counters never jump.
class PlayClock {
 public:
  using Clock = std::chrono::steady_clock;
  explicit PlayClock(unsigned rate) : rate_(rate) {}
  void play(Clock::time_point now);
  void pause(Clock::time_point now);
  bool playing() const { return playing_; }
  std::uint64_t frames(Clock::time_point now) const;
  // The earliest moment `frames` returns at least `count` if play goes on (while paused
  // the clock never gets there: the far future).
  Clock::time_point at(std::uint64_t count) const;

 private:
  unsigned rate_;
  bool playing_ = false;
  Clock::time_point since_{};
  std::uint64_t before_ = 0;  // frames played before `since_`
};

}  // namespace fanstudio
