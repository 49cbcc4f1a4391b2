/*
 * Builds a block as a small head filled in per call plus a constant payload shared by later calls;
 * the same format bits pick the payload size and go into the head's flags. PlayClock converts
 * steady-clock time to frames and back, banking each finished stretch in `before_` on pause.
 */
#include "FanBlocks.h"

#include <cstring>

namespace fanstudio {

namespace {

std::size_t payloadBytes(std::uint32_t bits) {
  switch (bits) {
    case 0x000: return kBlockFrames * 8;
    case 0x100: return kBlockFrames * 6;
    case 0x200: return kBlockFrames * 4;
    default: return 2 + kAacPacketBytes;
  }
}

}  // namespace

std::size_t blockBytes(std::uint32_t bits) { return 16 + payloadBytes(bits); }

std::uint32_t formatBits(std::string_view value) {
  if (value == "f32") return 0x000;
  if (value == "s16") return 0x200;
  if (value == "aac") return 0x400;
  return 0x100;
}

std::array<char, 16> blockHead(std::uint32_t counter, std::uint32_t bits, double position) {
  std::array<char, 16> h{};
  std::uint32_t flags = 0x1 | bits;
  for (int i = 0; i < 4; i++) {
    h[std::size_t(i)] = static_cast<char>(counter >> (8 * i));
    h[std::size_t(4 + i)] = static_cast<char>(flags >> (8 * i));
  }
  std::memcpy(h.data() + 8, &position, 8);
  return h;
}

std::string_view blockPayload(std::uint32_t bits) {
  static const std::string silent(kBlockFrames * 8, '\0');
  static const std::string aac = [] {
    std::string p;
    // Length prefix, low byte first: 853 goes out as 0x55, 0x03.
    p.push_back(static_cast<char>(kAacPacketBytes & 0xff));
    p.push_back(static_cast<char>(kAacPacketBytes >> 8));
    p.append(kAacPacketBytes, '\x21');
    return p;
  }();
  if (bits == 0x400) return aac;
  return std::string_view(silent).substr(0, payloadBytes(bits));
}

void PlayClock::play(Clock::time_point now) {
  // A repeated play must not move `since_`, or the frames since then would be lost.
  if (playing_) return;
  playing_ = true;
  since_ = now;
}

void PlayClock::pause(Clock::time_point now) {
  if (!playing_) return;
  // Counted before `playing_` is cleared, since `frames` ignores the running stretch once paused.
  before_ = frames(now);
  playing_ = false;
}

std::uint64_t PlayClock::frames(Clock::time_point now) const {
  if (!playing_) return before_;
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - since_).count();
  return before_ + std::uint64_t(us) * rate_ / 1000000;
}

PlayClock::Clock::time_point PlayClock::at(std::uint64_t count) const {
  if (!playing_) return Clock::time_point::max();
  if (count <= before_) return since_;
  // Rounded up, so that `frames` at this moment has reached `count`.
  std::uint64_t us = ((count - before_) * 1000000 + rate_ - 1) / rate_;
  // For 1024 frames at 48000 Hz, 21333.3 us becomes 21334; at 21333 `frames` still gives 1023.
  return since_ + std::chrono::microseconds(us);
}

}  // namespace fanstudio
