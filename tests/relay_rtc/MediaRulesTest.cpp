// Voice gaps, picture pacing, the loss watch and the key request gate.
#include <gtest/gtest.h>

#include "MediaRules.h"

using namespace rv::rtc;
using namespace std::chrono_literals;

TEST(MediaRules, VoiceGapsBecomeLostFrames) {
  struct Case {
    MediaClock::duration gap;
    int missing;
  };
  const Case cases[] = {{20ms, 0}, {100ms, 0}, {120ms, 0}, {121ms, 5}, {1s, 49}, {2min, 3000}, {1h, 3000}};
  for (const auto& c : cases) EXPECT_EQ(missingVoiceFrames(c.gap), c.missing) << c.gap.count();
}

TEST(MediaRules, PictureDurationAndPause) {
  EXPECT_EQ(pictureDuration(std::nullopt), 33ms);
  EXPECT_EQ(pictureDuration(0ms), 1ms);
  EXPECT_EQ(pictureDuration(40ms), 40ms);
  EXPECT_EQ(pictureDuration(5s), 1s);
  EXPECT_EQ(pacePause(25000, 0), 80ms);              // 200 kbit at the assumed 2.5 Mbit/s
  EXPECT_EQ(pacePause(25000, 299999), 80ms);         // an estimate below 300 kbit/s is not trusted
  EXPECT_EQ(pacePause(25000, 1000000), 200ms);
  EXPECT_EQ(pacePause(1000000, 1000000), 400ms);     // never more than 400 ms
}

TEST(MediaRules, LatePictureSkipsToTheNextKeyAndAsksAtMostEveryTwoSeconds) {
  PaceRule rule;
  auto t = MediaClock::time_point{} + 1h;
  struct Step {
    bool key, marker;
    MediaClock::duration waited, advance;
    bool send, ask;
  };
  const Step steps[] = {
      {false, false, 10ms, 0ms, true, false},     // fresh delta goes
      {false, false, 300ms, 0ms, false, true},    // late: skipping starts, key asked at once
      {false, false, 10ms, 1s, false, false},     // fresh but in a skip
      {false, false, 10ms, 1s, false, true},      // 2 s after the first ask
      {false, false, 10ms, 500ms, false, false},
      {true, false, 400ms, 100ms, true, false},   // a key ends the skip, even when late
      {false, false, 10ms, 40ms, true, false},
      {false, true, 0ms, 40ms, false, true},      // a loss marker counts as late
      {true, false, 0ms, 40ms, true, false},
  };
  int i = 0;
  for (const auto& s : steps) {
    t += s.advance;
    auto d = rule.next(s.key, s.marker, t - s.waited, t);
    EXPECT_EQ(d.send, s.send) << "step " << i;
    EXPECT_EQ(d.askKey, s.ask) << "step " << i;
    ++i;
  }
}

TEST(MediaRules, ReportComesEveryFifteenSecondsWhenSomethingHappened) {
  auto t0 = MediaClock::time_point{};
  PaceReport r(t0);
  EXPECT_FALSE(r.due("screen", 0, 0, t0 + 16s));  // nothing sent or skipped
  r.sent(150000);
  r.skipped();
  EXPECT_FALSE(r.due("screen", 0, 0, t0 + 20s));
  auto line = r.due("screen", 1200000, 12, t0 + 31s);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "webrtc screen: sent 1 skipped 1, 80 kbit/s, browser estimate 1200 kbit/s, loss 12/256");
  EXPECT_FALSE(r.due("screen", 0, 0, t0 + 47s));
}

TEST(MediaRules, LossMovesPicturesBetweenSharpAndLight) {
  struct Case {
    const char* name;
    bool light;
    std::vector<double> losses;
    int movesAt;  // index of the check that moves, -1 for none
  };
  const Case cases[] = {
      {"one check of 0.25", false, {0.25}, 0},
      {"0.07 twice", false, {0.07, 0.07}, 1},
      {"0.07 then 0.05 then 0.07", false, {0.07, 0.05, 0.07}, -1},
      {"0.05 forever", false, std::vector<double>(40, 0.05), -1},
      {"light, 15 quiet checks", true, std::vector<double>(15, 0.01), 14},
      {"light, a rough check restarts", true, {0.01, 0.01, 0.03, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0}, 17},
  };
  for (const auto& c : cases) {
    QualityWatch w(c.light);
    int moved = -1;
    for (std::size_t i = 0; i < c.losses.size() && moved < 0; ++i)
      if (auto to = w.check(c.losses[i])) {
        moved = int(i);
        EXPECT_EQ(*to, !c.light) << c.name;
      }
    EXPECT_EQ(moved, c.movesAt) << c.name;
  }
}

TEST(MediaRules, TwoKeyRequestsWithinThreeSecondsAskOnce) {
  KeyRequestGate g;
  auto t = MediaClock::time_point{} + 1h;
  EXPECT_TRUE(g.allow(t));
  EXPECT_FALSE(g.allow(t + 2999ms));
  EXPECT_TRUE(g.allow(t + 3000ms));
}
