#include "FanBlocks.h"

#include <cstring>

namespace fanstudio {

namespace {

void putU32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; i++) out.push_back(static_cast<char>(v >> (8 * i)));
}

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

std::string soundBlock(std::uint32_t counter, std::uint32_t bits, double position) {
  std::string b;
  b.reserve(16 + payloadBytes(bits));
  putU32(b, counter);
  putU32(b, 0x1 | bits);
  char p[8];
  std::memcpy(p, &position, 8);
  b.append(p, 8);
  if (bits == 0x400) {
    b.push_back(static_cast<char>(kAacPacketBytes & 0xff));
    b.push_back(static_cast<char>(kAacPacketBytes >> 8));
    b.append(kAacPacketBytes, '\x21');
  } else {
    b.append(payloadBytes(bits), '\0');
  }
  return b;
}

void PlayClock::play(Clock::time_point now) {
  if (playing_) return;
  playing_ = true;
  since_ = now;
}

void PlayClock::pause(Clock::time_point now) {
  if (!playing_) return;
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
  return since_ + std::chrono::microseconds(us);
}

}  // namespace fanstudio
