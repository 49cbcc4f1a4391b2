// The upload level, the "upslow" notice and the music-playing rule, on a stepped clock.
#include "MusicPlaying.h"
#include "UploadStrain.h"

#include <gtest/gtest.h>

namespace {

// One second of passes, all slow or all calm, ending at `now`.
void second(UploadStrain& s, uint64_t& now, bool slow) {
  for (int i = 0; i < 10; ++i) {
    now += 100;
    s.notePass(slow);
    s.tick(now);
  }
}

TEST(UploadStrain, RisesOnTheThirdSlowSecondAndFallsOnTheThirtiethCalm) {
  UploadStrain s;
  uint64_t now = 1000000;
  s.tick(now);  // the first check; later ones fall on whole seconds from here
  second(s, now, true);
  second(s, now, true);
  EXPECT_EQ(s.level(), 0);
  second(s, now, true);
  EXPECT_EQ(s.level(), 1);
  second(s, now, false);  // a calm second restarts the slow count
  second(s, now, true);
  second(s, now, true);
  EXPECT_EQ(s.level(), 1);
  second(s, now, true);
  EXPECT_EQ(s.level(), 2);
  for (int i = 0; i < 29; ++i) second(s, now, false);
  EXPECT_EQ(s.level(), 2);
  second(s, now, false);
  EXPECT_EQ(s.level(), 1);
  for (int i = 0; i < 9 * 3; ++i) second(s, now, true);
  EXPECT_EQ(s.level(), 3);  // never above 3
}

TEST(UploadStrain, OneSlowPassMakesTheSecondSlow) {
  UploadStrain s;
  uint64_t now = 1000000;
  s.tick(now);
  for (int k = 0; k < 3; ++k) {
    for (int i = 0; i < 10; ++i) {
      now += 100;
      s.notePass(i == 3);
      s.tick(now);
    }
  }
  EXPECT_EQ(s.level(), 1);
}

TEST(UploadStrain, UpslowOnAfterFiveSecondsAtLevelThreeOffAfterFiveCalmMinutes) {
  UploadStrain s;
  uint64_t now = 1000000;
  uint64_t reached3 = 0, on = 0, reached0 = 0, off = 0;
  int changes = 0;
  // Passes every 100 ms: slow until the notice is on, then calm until it is off.
  for (int i = 0; i < 10000 && off == 0; ++i) {
    now += 100;
    bool slow = on == 0;
    s.notePass(slow);
    s.tick(now);
    if (s.level() == 3 && reached3 == 0) reached3 = now;
    if (!slow && s.level() == 0 && reached0 == 0) reached0 = now;
    int change = s.upslowStep(now);
    changes += change != 0;
    if (change > 0) on = now;
    if (change < 0) off = now;
  }
  ASSERT_NE(on, 0u);
  ASSERT_NE(off, 0u);
  // The last pass below level 3 was 100 ms before level 3; on once more than 5 s passed.
  EXPECT_EQ(on - (reached3 - 100), 5100u);
  // The last pass at level 1 or more was 100 ms before level 0; off 300 s after it.
  EXPECT_EQ(off - (reached0 - 100), 300000u);
  EXPECT_EQ(changes, 2);
}

TEST(MusicPlaying, Rules) {
  const uint64_t now = 1000000;
  struct Case {
    const char* name;
    MusicPlaying in;
    bool playing;
  } cases[] = {
      {"nothing", {}, false},
      {"playing flag and sound", {true, now - 299, 0, false, 0, 0}, true},
      {"playing flag, sound too old", {true, now - 300, 0, false, 0, 0}, false},
      {"bare transport keeps playing 300 ms", {true, 0, now - 299, false, 0, 0}, true},
      {"bare transport too old", {true, 0, now - 300, false, 0, 0}, false},
      {"sound without playing flag", {false, now, 0, false, 0, 0}, false},
      {"B side playing with sound", {false, now - 10, 0, true, 0, now - 399}, true},
      {"A side playing with sound", {false, now - 10, 0, true, now - 100, 0}, true},
      {"B side playing, no sound", {false, now - 400, 0, true, 0, now}, false},
      {"B report too old", {false, now, 0, true, 0, now - 400}, false},
      {"no B connection", {false, now, 0, false, now, now}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.in.at(now), c.playing) << c.name;
}

}  // namespace
