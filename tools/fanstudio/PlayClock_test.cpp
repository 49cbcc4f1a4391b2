#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "FanBlocks.h"

namespace {

using fanstudio::PlayClock;
using Clock = PlayClock::Clock;
using std::chrono::microseconds;

// The stand-in sleeps until `at(next block)`: waking there must find the block due (never
// a moment early, which would spin), across rates that do not divide a second evenly and
// across a pause.
TEST(PlayClock, AtIsTheFirstMomentTheCountIsReached) {
  struct Case {
    unsigned rate;
    std::uint64_t count;
  };
  const Case cases[] = {{48000, 1024}, {48000, 4096}, {44100, 1024}, {44100, 1}, {96000, 1023}, {22050, 3000}};
  for (auto c : cases) {
    Clock::time_point t0{};
    PlayClock clock(c.rate);
    clock.play(t0);
    clock.pause(t0 + microseconds(12345));  // frames carried over a pause count too
    Clock::time_point t1 = t0 + microseconds(500000);
    clock.play(t1);
    std::uint64_t before = clock.frames(t1);
    auto when = clock.at(before + c.count);
    EXPECT_GE(clock.frames(when), before + c.count) << c.rate << " " << c.count;
    EXPECT_LT(clock.frames(when - microseconds(1)), before + c.count) << c.rate << " " << c.count;
  }
}

TEST(PlayClock, AtWhilePausedOrAlreadyReached) {
  Clock::time_point t0{};
  PlayClock clock(48000);
  EXPECT_EQ(clock.at(1), Clock::time_point::max());
  clock.play(t0);
  clock.pause(t0 + std::chrono::seconds(1));
  EXPECT_EQ(clock.at(1), Clock::time_point::max());
  clock.play(t0 + std::chrono::seconds(5));
  EXPECT_EQ(clock.at(48000), t0 + std::chrono::seconds(5));
  EXPECT_EQ(clock.frames(clock.at(48001)), 48001u);
}

}  // namespace
