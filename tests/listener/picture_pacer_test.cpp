// Picture pacing on its own: which picture each viewer gets, and when keys are asked for.
#include "PicturePacer.h"

#include <gtest/gtest.h>

namespace {

TEST(PicturePacer, ViewersTakeOnlyTheirCoding) {
  struct Case {
    const char* name;
    bool h264, light;
    uint8_t head;
    bool takes;
  } cases[] = {
      {"JPEG viewer, JPEG key", false, false, 0x1, true},
      {"JPEG viewer, H.264", false, false, 0x5, false},
      {"full viewer, full key", true, false, 0x5, true},
      {"full viewer, full delta", true, false, 0x4, true},
      {"full viewer, light", true, false, 0xD, false},
      {"light viewer, light", true, true, 0xC, true},
      {"light viewer, full", true, true, 0x4, false},
      {"light viewer, JPEG", true, true, 0x1, false},
  };
  for (const Case& c : cases) {
    PicturePacer::Viewer v;
    v.h264 = c.h264;
    v.light = c.light;
    EXPECT_EQ(PicturePacer::takes(v, c.head), c.takes) << c.name;
  }
}

// A delta is useless without the key before it: a new viewer, and any viewer after a
// drop, waits for the next key on that channel; the other channel is not held up.
TEST(PicturePacer, DeltasWaitForAKeyAfterEveryDrop) {
  PicturePacer::Viewer v;
  uint64_t now = 5000;
  EXPECT_FALSE(PicturePacer::admit(v, now, 100, false, 0, 0, false)) << "no key yet";
  EXPECT_TRUE(PicturePacer::admit(v, now, 100, true, 0, 0, false));
  EXPECT_TRUE(PicturePacer::admit(v, now, 100, false, 0, 0, false));
  EXPECT_FALSE(PicturePacer::admit(v, now, 100, false, 1, 0, false)) << "channel 1 has no key";
  EXPECT_FALSE(PicturePacer::admit(v, now, 100, false, 0, 49152, false)) << "too much waits";
  EXPECT_FALSE(PicturePacer::admit(v, now, 100, false, 0, 0, false)) << "after a drop";
  EXPECT_FALSE(PicturePacer::admit(v, now, 100, true, 0, 98304, false)) << "a key waits too";
  EXPECT_TRUE(PicturePacer::admit(v, now, 100, true, 0, 0, false));
  EXPECT_TRUE(PicturePacer::admit(v, now, 100, false, 0, 0, false));
}

// While the viewer's sound is behind, deltas stop and a key goes out at most every 500 ms.
TEST(PicturePacer, SoundBacklogLetsOnlyAnOccasionalKeyThrough) {
  PicturePacer::Viewer v;
  uint64_t now = 5000;
  ASSERT_TRUE(PicturePacer::admit(v, now, 100, true, 0, 0, true));
  EXPECT_FALSE(PicturePacer::admit(v, now, 100, false, 0, 0, true));
  EXPECT_FALSE(PicturePacer::admit(v, now + 499, 100, true, 0, 0, true));
  EXPECT_TRUE(PicturePacer::admit(v, now + 500, 100, true, 0, 0, true));
}

TEST(PicturePacer, KeyRequestsAndScreenStatesAreRateAndChangeBound) {
  PicturePacer p;
  EXPECT_TRUE(p.keyRequestDue(701));
  p.keyRequested(1000);
  EXPECT_FALSE(p.keyRequestDue(1700));
  EXPECT_TRUE(p.keyRequestDue(1701));

  EXPECT_TRUE(p.stateChanged(0, 0)) << "nothing sent yet";
  EXPECT_FALSE(p.stateChanged(0, 0));
  EXPECT_TRUE(p.stateChanged(1, 0)) << "channels apart";
  EXPECT_TRUE(p.stateChanged(0, 2));
  p.resendStates();
  EXPECT_TRUE(p.stateChanged(0, 2)) << "a new viewer gets the state again";
}

}  // namespace
