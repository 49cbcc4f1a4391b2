// The sound block that listeners receive: a 16-byte head (frame counter, flags, song
// position) and the frames in the listener's format. Pure packing, no I/O.
#pragma once

#include <cstdint>
#include <string>

namespace SoundBlock {

constexpr uint32_t kPlaying = 0x1;
constexpr uint32_t kPositionValid = 0x2;
constexpr uint32_t kFormatMask = 0x700;
constexpr uint32_t kSwitchMark = 0x800;
constexpr uint32_t kStudioOnly = 0x10000;
constexpr size_t kHeadBytes = 16;

// The format bits a block of `format` (0, 256, 512 or 1024) carries.
inline uint32_t formatBits(int32_t format) { return static_cast<uint32_t>(format) & kFormatMask; }

// Bytes per stereo frame of the PCM formats (0 for AAC).
size_t frameBytes(int32_t format);

// Triangular dither in (-1, 1) from one shared 32-bit state, advanced once per sample.
float dither(uint32_t& state);

// Appends the block head; the format bits of `flags` are replaced by `format`'s.
void appendHead(std::string& out, uint32_t counter, uint32_t flags, double position,
                int32_t format);

// Appends `count` interleaved stereo frames in a PCM format (32-bit float, 24-bit, or
// dithered 16-bit).
void appendPcm(std::string& out, const float* frames, uint32_t count, int32_t format,
               uint32_t& ditherState);

}  // namespace SoundBlock
