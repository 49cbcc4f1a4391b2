// The sound frame ring and the linear resampler that every sound path shares.
#include "FrameRing.h"
#include "LinearResampler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

namespace {

using Ring = rv::FrameRing<2>;

// Frame k of a test stream: (k, -k), so a torn or lapped frame shows.
bool writeCount(Ring& ring, uint64_t first, uint32_t n) {
  return ring.write(n, [&](uint32_t i, float* f) {
    f[0] = float(first + i);
    f[1] = -float(first + i);
  });
}

std::vector<float> readAll(Ring& ring) {
  std::vector<float> left;
  uint32_t n = ring.available();
  ring.read(n, [&](uint32_t, const float* f) {
    EXPECT_EQ(f[1], -f[0]);
    left.push_back(f[0]);
  });
  return left;
}

std::vector<float> counting(uint64_t first, uint32_t n) {
  std::vector<float> v;
  for (uint32_t i = 0; i < n; ++i) v.push_back(float(first + i));
  return v;
}

TEST(FrameRing, AnEmptyRingHasNothingToRead) {
  Ring ring(8);
  EXPECT_EQ(ring.available(), 0u);
  ring.read(0, [](uint32_t, const float*) { ADD_FAILURE() << "no frame to hand out"; });
  EXPECT_EQ(ring.read(), 0u);
  EXPECT_TRUE(readAll(ring).empty());
}

TEST(FrameRing, FramesComeOutInOrderAcrossTheWrap) {
  Ring ring(8);
  uint64_t next = 0;
  // Blocks of 3 and reads of everything move the counters around the 8 slots many times.
  for (int round = 0; round < 10; ++round) {
    ASSERT_TRUE(writeCount(ring, next, 3));
    ASSERT_TRUE(writeCount(ring, next + 3, 3));
    EXPECT_EQ(readAll(ring), counting(next, 6)) << "round " << round;
    next += 6;
  }
  EXPECT_EQ(ring.written(), 60u);
  EXPECT_EQ(ring.read(), 60u);
}

TEST(FrameRing, InterleavedReadAndWriteCopyWholeFrames) {
  Ring ring(4);
  const float in[6] = {1, 2, 3, 4, 5, 6};
  ASSERT_TRUE(ring.write(in, 3));
  float out[6] = {};
  ring.read(out, 3);
  EXPECT_EQ(std::vector<float>(out, out + 6), std::vector<float>(in, in + 6));
}

// One overrun rule for every ring: a block that does not fit is dropped whole and the
// unread frames stay as they were.
TEST(FrameRing, ABlockThatDoesNotFitIsDroppedWholeAndUnreadFramesStay) {
  struct Case {
    const char* name;
    uint32_t queued, block;
    bool fits;
  } cases[] = {
      {"fills exactly", 5, 3, true},
      {"one frame over", 6, 3, false},
      {"full ring", 8, 1, false},
      {"block larger than the ring", 0, 9, false},
      {"empty block on a full ring", 8, 0, true},
  };
  for (const Case& c : cases) {
    Ring ring(8);
    ASSERT_TRUE(writeCount(ring, 100, 3));  // read away, so the counters sit past a wrap
    readAll(ring);
    ASSERT_TRUE(writeCount(ring, 0, c.queued)) << c.name;
    EXPECT_EQ(writeCount(ring, 1000, c.block), c.fits) << c.name;
    std::vector<float> want = counting(0, c.queued);
    if (c.fits) {
      std::vector<float> more = counting(1000, c.block);
      want.insert(want.end(), more.begin(), more.end());
    }
    EXPECT_EQ(readAll(ring), want) << c.name;
  }
}

TEST(FrameRing, TheConsumerPassesOverWhatItIsToldTo) {
  Ring ring(16);
  ASSERT_TRUE(writeCount(ring, 0, 10));
  ring.skip(2);
  ring.keepNewest(5);
  EXPECT_EQ(readAll(ring), counting(5, 5)) << "skip, then all but the newest five";
  ring.keepNewest(5);
  EXPECT_EQ(ring.available(), 0u);

  // The capture side restarts: what it wrote before is passed over at the consumer's next
  // call, and what it writes after is kept.
  ASSERT_TRUE(writeCount(ring, 20, 4));
  ring.dropWritten();
  ASSERT_TRUE(writeCount(ring, 30, 2));
  EXPECT_EQ(readAll(ring), counting(30, 2));
}

// A real producer thread against the consumer (ThreadSanitizer runs this): every frame
// arrives whole and in order, and every frame not delivered was in a dropped block.
TEST(FrameRing, AProducerThreadAndTheConsumerNeverSeeATornFrame) {
  Ring ring(256);
  constexpr uint64_t kFrames = 200000;
  std::atomic<bool> done{false};
  uint64_t dropped = 0;
  std::thread producer([&] {
    uint64_t next = 0;
    uint32_t size = 1;
    while (next < kFrames) {
      uint32_t n = uint32_t(std::min<uint64_t>(size, kFrames - next));
      if (!writeCount(ring, next, n)) dropped += n;
      next += n;
      size = size % 97 + 1;
    }
    done.store(true, std::memory_order_release);
  });
  uint64_t received = 0;
  float last = -1.0f;
  bool ordered = true, whole = true;
  for (;;) {
    bool finished = done.load(std::memory_order_acquire);
    uint32_t n = ring.available();
    if (n == 0 && finished) break;
    uint32_t take = std::min<uint32_t>(n, received % 5 == 0 ? n : 7);
    ring.read(take, [&](uint32_t, const float* f) {
      whole = whole && f[1] == -f[0];
      ordered = ordered && f[0] > last;
      last = f[0];
    });
    received += take;
    if (n == 0) std::this_thread::yield();
  }
  producer.join();
  EXPECT_TRUE(whole);
  EXPECT_TRUE(ordered);
  EXPECT_EQ(received + dropped, kFrames);
  EXPECT_GT(received, 0u);
}

// The resampler, one row per rate pair: the outputs interpolate the inputs' straight
// lines, and splitting the input into blocks changes nothing.
TEST(LinearResampler, InterpolatesContinuouslyAcrossBlocks) {
  struct Case {
    const char* name;
    double step;  // input rate / output rate
    std::vector<float> want;  // from the ramp 0, 1, 2, ... in one block of 9
  } cases[] = {
      {"same rate", 1.0, {0, 1, 2, 3, 4, 5, 6, 7}},
      {"up by two", 0.5, {0, 0.5, 1, 1.5, 2, 2.5, 3, 3.5, 4, 4.5, 5, 5.5, 6, 6.5, 7, 7.5}},
      {"down by two", 2.0, {0, 2, 4, 6}},
      {"down by three quarters", 1.5, {0, 1.5, 3, 4.5, 6, 7.5}},
  };
  std::vector<float> ramp;
  for (int i = 0; i < 9; ++i) ramp.push_back(float(i));
  for (const Case& c : cases) {
    rv::LinearResampler one;
    std::vector<float> got;
    one.run(ramp.data(), uint32_t(ramp.size()), c.step, got);
    EXPECT_EQ(got, c.want) << c.name;

    // The same input in blocks of 1, 2, 3, ... continues where the last block ended.
    std::vector<float> long_, pieces;
    for (int i = 0; i < 60; ++i) long_.push_back(float(i) * 0.5f);
    rv::LinearResampler whole, split;
    std::vector<float> expect;
    whole.run(long_.data(), uint32_t(long_.size()), c.step, expect);
    for (uint32_t at = 0, n = 1; at < long_.size(); at += n, ++n) {
      split.run(long_.data() + at, std::min<uint32_t>(n, uint32_t(long_.size()) - at), c.step, pieces);
    }
    ASSERT_EQ(pieces.size(), expect.size()) << c.name;
    for (size_t i = 0; i < expect.size(); ++i) EXPECT_NEAR(pieces[i], expect[i], 1e-5) << c.name << " at " << i;
  }
}

// A start of -1 begins one input early, from the silence before the stream; a reset goes
// back to that start and forgets the last input.
TEST(LinearResampler, AStartBeforeTheFirstInputBeginsFromSilence) {
  std::vector<float> ramp{1, 2, 3, 4};
  const std::vector<float> want{0, 0.5, 1, 1.5, 2, 2.5, 3, 3.5};
  rv::LinearResampler late(-1.0);
  std::vector<float> got;
  late.run(ramp.data(), uint32_t(ramp.size()), 0.5, got);
  EXPECT_EQ(got, want);
  late.reset();
  got.clear();
  late.run(ramp.data(), uint32_t(ramp.size()), 0.5, got);
  EXPECT_EQ(got, want) << "after a reset";
}

TEST(LinearResampler, OneSecondOfEachRateBecomesOneSecondOfTheOther) {
  struct Case {
    uint32_t from, to;
  } cases[] = {{44100, 48000}, {48000, 44100}, {96000, 48000}, {16000, 48000}, {48000, 48000}};
  for (const Case& c : cases) {
    rv::LinearResampler r;
    std::vector<int16_t> block(c.from / 100, 1000);  // int16 input, as a listener's voice
    std::vector<float> out;
    for (int i = 0; i < 100; ++i) r.run(block.data(), uint32_t(block.size()), double(c.from) / c.to, out);
    // Only the outputs past the last input wait for the next block.
    EXPECT_LE(out.size(), c.to) << c.from << " -> " << c.to;
    EXPECT_GE(double(out.size()), double(c.to) - double(c.to) / c.from - 1) << c.from << " -> " << c.to;
    for (float v : out) ASSERT_EQ(v, 1000.0f);
  }
}

}  // namespace
