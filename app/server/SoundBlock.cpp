/*
 * Packs sound by appending to the caller's string, the head first and then the samples, low byte
 * first. appendHead and appendPcm need the same format, since the head's format bits describe the
 * samples behind it. The only state is the dither seed, which the caller keeps between blocks.
 */
#include "SoundBlock.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace SoundBlock {

namespace {

void putU32(std::string& out, uint32_t v) {
  char b[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
               static_cast<char>(v >> 24)};
  out.append(b, 4);
}

}  // namespace

size_t frameBytes(int32_t format) {
  switch (format) {
    case 0: return 8;
    case 256: return 6;
    case 512: return 4;
    default: return 0;
  }
}

// r2 equals a second step of the generator that gives r1, so one call moves the state two steps.
// Dropping 8 bits leaves 24, which a float holds exactly.
float dither(uint32_t& state) {
  uint32_t r1 = state * 1664525u + 1013904223u;
  uint32_t r2 = state * 389569705u + 1196435762u;
  state = r2;
  constexpr float kScale = 1.0f / 16777216.0f;
  return static_cast<float>(r1 >> 8) * kScale - static_cast<float>(r2 >> 8) * kScale;
}

void appendHead(std::string& out, uint32_t counter, uint32_t flags, double position,
                int32_t format) {
  putU32(out, counter);
  putU32(out, (flags & ~kFormatMask) | formatBits(format));
  char p[8];
  std::memcpy(p, &position, 8);  // little-endian host
  out.append(p, 8);
}

void appendPcm(std::string& out, const float* frames, uint32_t count, int32_t format,
               uint32_t& ditherState) {
  size_t samples = size_t(count) * 2;
  size_t at = out.size();
  // Half a stereo frame is one sample of 4, 3 or 2 bytes, so the format must be a PCM one for the
  // room to match what is written.
  out.resize(at + samples * (frameBytes(format) / 2));
  char* dst = out.data() + at;
  if (format == 0) {
    std::memcpy(dst, frames, samples * 4);
  } else if (format == 256) {
    for (size_t i = 0; i < samples; ++i) {
      // Clamped before scaling so the result fits 24 bits: 1.0 becomes 8388607, written as FF FF
      // 7F.
      float x = std::clamp(frames[i], -1.0f, 1.0f);
      auto v = static_cast<int32_t>(std::lrintf(x * 8388607.0f));
      *dst++ = static_cast<char>(v);
      *dst++ = static_cast<char>(v >> 8);
      *dst++ = static_cast<char>(v >> 16);
    }
  } else {
    for (size_t i = 0; i < samples; ++i) {
      float d = dither(ditherState);
      long v = std::lrintf(frames[i] * 32767.0f + d);
      // Clamped after the dither, which can lift a full-scale 32767 to 32768, one more than 16
      // bits hold.
      auto s = static_cast<int16_t>(std::clamp(v, -32768L, 32767L));
      *dst++ = static_cast<char>(s);
      *dst++ = static_cast<char>(s >> 8);
    }
  }
}

}  // namespace SoundBlock
