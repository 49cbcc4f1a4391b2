// The voice mix on its own: voice queues, everyone-but-yourself mixes and ducking.
#include "VoiceMix.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// A constant level instead of a wave: skipping or repeating samples leaves it unchanged, so the
// tests can check counts and levels exactly.
std::vector<int16_t> tone(size_t n, int16_t value) { return std::vector<int16_t>(n, value); }

// The samples still to be played are those from cursor to the end of buffer, which is why the
// difference is compared. A rate or block length outside the limits queues nothing.
TEST(VoiceMix, VoicesAreQueuedAtTheSessionRateAndKeptShort) {
  struct Case {
    const char* name;
    uint32_t count, rate;
    size_t want;
  } cases[] = {
      {"same rate", 480, 48000, 480},
      {"twice the rate: every second sample", 480, 96000, 240},
      {"half the rate: every sample twice", 240, 24000, 480},
      {"rate too low", 480, 7999, 0},
      {"block too long", 8193, 48000, 0},
  };
  for (const Case& c : cases) {
    VoiceMix::Voice v;
    auto s = tone(c.count, 1000);
    VoiceMix::queue(v, s.data(), c.count, c.rate, 48000, 10);
    EXPECT_EQ(v.buffer.size() - v.cursor, c.want) << c.name;
  }
  VoiceMix::Voice v;
  auto s = tone(8000, 1000);
  // Three blocks make 24000 samples, exactly half a second, and are all kept. The fourth makes
  // 32000, and the queue is cut to 4800.
  for (int i = 0; i < 4; ++i) VoiceMix::queue(v, s.data(), 8000, 48000, 48000, 10);
  EXPECT_EQ(v.buffer.size() - v.cursor, 4800u) << "past half a second, a tenth is kept";
  // The last sound was queued at 10 ms. A gap of 500 ms is still accepted, 501 ms is not.
  EXPECT_FALSE(VoiceMix::stale(v, 510));
  EXPECT_TRUE(VoiceMix::stale(v, 511));
  VoiceMix::drop(v);
  EXPECT_FALSE(VoiceMix::stale(v, 100000)) << "a dropped voice is no voice";
}

// Each listener hears every voice but its own; a voice starts with 50 ms in hand.
TEST(VoiceMix, EachListenerHearsTheOthers) {
  VoiceMix mix;
  VoiceMix::Voice a, b, quiet;
  auto sa = tone(4000, 3277), sb = tone(4000, 6554);  // about 0.1 and 0.2
  VoiceMix::queue(a, sa.data(), 4000, 48000, 48000, 1);
  VoiceMix::queue(b, sb.data(), 4000, 48000, 48000, 1);
  auto short_ = tone(1000, 6554);
  VoiceMix::queue(quiet, short_.data(), 1000, 48000, 48000, 1);
  // Starts the sum for this block, so it comes before the voices are taken; others is read after
  // the last one.
  mix.beginBlock(1024);
  EXPECT_TRUE(mix.take(a, 1024, 48000, 2));
  EXPECT_TRUE(mix.take(b, 1024, 48000, 2));
  // A voice needs 2400 samples in hand plus the 1024 of the block, 3424 in all: 4000 is enough,
  // 1000 is not.
  EXPECT_FALSE(mix.take(quiet, 1024, 48000, 2)) << "under 50 ms plus a block";
  EXPECT_NEAR(mix.others(a, 0), 0.2f, 1e-3);
  EXPECT_NEAR(mix.others(b, 0), 0.1f, 1e-3);
  // This voice was not taken, so nothing of its own is left out and it hears both others: 0.1 +
  // 0.2.
  EXPECT_NEAR(mix.others(quiet, 0), 0.3f, 1e-3);
  EXPECT_EQ(a.buffer.size() - a.cursor, 4000u - 1024u);
}

// Talk over playing music lowers the music to 0.4 within 80 ms; without music it stays.
TEST(VoiceMix, TalkDucksPlayingMusic) {
  for (bool playing : {true, false}) {
    VoiceMix mix;
    VoiceMix::Voice v;
    auto loud = tone(8000, 16000);
    VoiceMix::queue(v, loud.data(), 8000, 48000, 48000, 1);
    // With every sample at 1.0, the values after ducking are the gain itself. 4096 frames last
    // about 85 ms, just longer than the 80 ms fade, so the last one must have reached its target.
    std::vector<float> frames(2 * 4096, 1.0f);
    mix.beginBlock(4096);
    ASSERT_TRUE(mix.take(v, 4096, 48000, 2));
    mix.duck(frames.data(), 4096, playing, false, 48000);
    EXPECT_NEAR(frames.back(), playing ? 0.4f : 1.0f, 1e-4) << playing;
    EXPECT_GT(frames[0], 0.99f) << "the gain moves smoothly";
  }
}

}  // namespace
