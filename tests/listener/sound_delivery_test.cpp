// Sound delivery on its own: formats, the packing shared per format, the AAC fallback
// and the size of silent blocks.
#include "SoundBlock.h"
#include "SoundDelivery.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

// Copies four bytes in the machine's own order from any offset, aligned or not. The string must
// hold at least at + 4 bytes.
uint32_t u32(const std::string& s, size_t at) {
  uint32_t v;
  std::memcpy(&v, s.data() + at, 4);
  return v;
}

// The WebSocket header of a binary frame below 65536 bytes is 4 bytes long (126 + length).
constexpr size_t kWs = 4;

// An unknown format name gives 24-bit sound instead of an error. For silent blocks, micLive picks
// which of the two counts decides the size.
TEST(SoundDelivery, FormatNamesAndSilentBlockSizes) {
  EXPECT_EQ(SoundDelivery::formatNamed("f32"), SoundDelivery::kFormatF32);
  EXPECT_EQ(SoundDelivery::formatNamed("s24"), SoundDelivery::kFormatS24);
  EXPECT_EQ(SoundDelivery::formatNamed("s16"), SoundDelivery::kFormatS16);
  EXPECT_EQ(SoundDelivery::formatNamed("aac"), SoundDelivery::kFormatAac);
  EXPECT_EQ(SoundDelivery::formatNamed("mp3"), SoundDelivery::kFormatS24);

  struct Case {
    const char* name;
    bool micLive;
    uint32_t micAvailable;
    uint64_t largest;
    uint32_t want;
  } cases[] = {
      {"microphone: too little yet", true, 255, 0, 0},
      {"microphone: what it has", true, 700, 0, 700},
      {"microphone: one block at most", true, 5000, 0, 1024},
      {"voices: under a block beyond the reserve", false, 0, 1024 + 2400 - 1, 0},
      {"voices: a block beyond the reserve", false, 0, 1024 + 2400, 1024},
      {"voices: the microphone's count is ignored", false, 5000, 0, 0},
  };
  // At 48000 Hz the reserve of 2400 frames is 50 ms. Voices therefore need 1024 + 2400 = 3424
  // frames waiting before a block is made, and one frame fewer gives none.
  for (const Case& c : cases) {
    EXPECT_EQ(SoundDelivery::silentFrames(c.micLive, c.micAvailable, c.largest, 48000), c.want)
        << c.name;
  }
}

// Peers of one format share one packed copy of a shared block; a block that is not
// shared (a personal mix) is packed for its peer alone.
TEST(SoundDelivery, SharedBlocksArePackedOncePerFormat) {
  SoundDelivery d;
  std::vector<float> a(2 * 64, 0.25f), b(2 * 64, -0.5f);
  // Two of the peers keep the default format, which the header check below shows to be 24-bit, so
  // they are expected to share a copy.
  SoundDelivery::Peer s24, s16, other;
  s16.format = SoundDelivery::kFormatS16;
  std::string out24, out16, outOther;
  d.newBlock();
  d.deliver(s24, out24, true, {7, 1, 2.0, a.data(), 64}, 48000);
  d.deliver(s16, out16, true, {7, 1, 2.0, a.data(), 64}, 48000);
  // The frames differ from the first delivery on purpose: equal output can then only come from the
  // stored copy. In real use, every shared delivery between two newBlock calls must therefore pass
  // the same frames.
  d.deliver(other, outOther, true, {7, 1, 2.0, b.data(), 64}, 48000);
  // Each of the 64 frames has two samples, at 3 bytes each in 24-bit and 2 bytes each in 16-bit.
  EXPECT_EQ(out24.size(), kWs + SoundBlock::kHeadBytes + 64 * 6);
  EXPECT_EQ(out16.size(), kWs + SoundBlock::kHeadBytes + 64 * 4);
  EXPECT_EQ(outOther, out24) << "the 24-bit copy of this block is reused";
  EXPECT_EQ(u32(out24, kWs), 7u);
  EXPECT_EQ(u32(out24, kWs + 4) & SoundBlock::kFormatMask, uint32_t(SoundDelivery::kFormatS24));
  EXPECT_EQ(u32(out16, kWs + 4) & SoundBlock::kFormatMask, uint32_t(SoundDelivery::kFormatS16));

  std::string personal;
  // A 24-bit copy of the current block exists at this point, and sharing being off must keep it
  // from being used.
  d.deliver(other, personal, false, {7, 1, 2.0, b.data(), 64}, 48000);
  EXPECT_NE(personal, out24) << "a personal mix is packed from its own frames";
  std::string next;
  // Without this call the next delivery would get the old packed copy, with counter 7 and the
  // frames of a.
  d.newBlock();
  d.deliver(other, next, true, {8, 1, 2.0, b.data(), 64}, 48000);
  // Both blocks come from the frames of b and differ only in the counter, the first four bytes
  // after the WebSocket header. Its explicit length keeps the zero bytes.
  EXPECT_EQ(next, personal.replace(kWs, 4, std::string("\x08\0\0\0", 4)));
}

TEST(SoundDelivery, AacAtARateItCannotCodeFallsBackTo16Bit) {
  SoundDelivery d;
  SoundDelivery::Peer p;
  p.format = SoundDelivery::kFormatAac;
  std::vector<float> f(2 * 64, 0.1f);
  std::string out;
  // 12345 Hz is not one of the standard AAC rates. The block still goes out, as 16-bit sound, and
  // the peer's own format is changed so that it no longer asks for AAC.
  d.deliver(p, out, false, {0, 0, 0.0, f.data(), 64}, 12345);
  EXPECT_EQ(p.format, SoundDelivery::kFormatS16);
  ASSERT_EQ(out.size(), kWs + SoundBlock::kHeadBytes + 64 * 4);
  EXPECT_EQ(u32(out, kWs + 4) & SoundBlock::kFormatMask, uint32_t(SoundDelivery::kFormatS16));
}

}  // namespace
