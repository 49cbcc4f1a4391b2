// The A/B selector on its own: the fade at a switch, the switch at silence, the mark
// and the flags.
#include "AbSelector.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// At 48000 Hz the fade takes 720 frames; the side switches at silence and the rest of
// the old side's block is dropped; the new side then fades in from silence.
TEST(AbSelector, SwitchFadesOutDropsTheRestAndFadesIn) {
  AbSelector ab;
  ab.setA(5);
  ab.setB(6);
  std::vector<float> ones(2 * 1024, 1.0f);
  AbSelector::Faded out = ab.push(ones.data(), 1024, 0, 48000, 10);
  EXPECT_EQ(out.count, 1024u);
  EXPECT_EQ(out.frames, ones.data()) << "no fade: the sound passes untouched";

  out = ab.push(ones.data(), 1024, 1, 48000, 20);
  EXPECT_TRUE(out.switched);
  EXPECT_GE(out.count, 719u);
  EXPECT_LE(out.count, 720u);
  EXPECT_LT(out.frames[2 * (out.count - 1)], out.frames[0]);
  EXPECT_EQ(ab.applied(), 1);
  EXPECT_EQ(ab.feeding(), 6);
  EXPECT_EQ(ab.gain(), 0.0f);

  out = ab.push(ones.data(), 1024, 1, 48000, 30);
  EXPECT_FALSE(out.switched);
  ASSERT_EQ(out.count, 1024u);
  EXPECT_NEAR(out.frames[0], 1.0f / 720, 1e-6);
  EXPECT_NEAR(out.frames[2 * 1023], 1.0f, 1e-6);
  EXPECT_EQ(ab.gain(), 1.0f);
}

TEST(AbSelector, ASilentSideIsNotWaitedFor) {
  AbSelector ab;
  ab.setA(5);
  ab.setB(6);
  std::vector<float> ones(2 * 16, 1.0f);
  ab.push(ones.data(), 16, 0, 48000, 1000);
  EXPECT_FALSE(ab.settle(1, 1150)) << "A sent 150 ms ago";
  ab.push(ones.data(), 0, 1, 48000, 1150);  // an empty chunk is no sound
  EXPECT_TRUE(ab.settle(1, 1151));
  EXPECT_EQ(ab.applied(), 1);
  EXPECT_EQ(ab.gain(), 0.0f) << "B fades in";
  EXPECT_FALSE(ab.settle(1, 5000)) << "already there";
  ab.dropB();
  EXPECT_EQ(ab.feeding(), 5) << "without B, A feeds";
  EXPECT_EQ(ab.gain(), 1.0f);
}

TEST(AbSelector, OnlyTheFirstBlockAtOrAfterTheSwitchIsMarked) {
  AbSelector ab;
  ab.setB(6);
  ASSERT_TRUE(ab.settle(1, 1000));
  ab.markSwitch(4096);
  EXPECT_FALSE(ab.takeMark(3072));
  EXPECT_TRUE(ab.takeMark(4096));
  EXPECT_FALSE(ab.takeMark(5120));
}

TEST(AbSelector, FlagsAndWhenToPublishThem) {
  AbSelector ab;
  ab.setA(5);
  EXPECT_EQ(ab.flagsAt(1000), 0) << "no B: nothing about playing";
  ab.playing(5, 1000);
  EXPECT_EQ(ab.flagsAt(1000), 0);
  ab.setB(6);
  EXPECT_EQ(ab.flagsAt(1599), 2 | 4);
  EXPECT_EQ(ab.flagsAt(1600), 2) << "A played 600 ms ago";
  ab.playing(6, 1600);
  EXPECT_EQ(ab.flagsAt(1600), 2 | 8);

  EXPECT_TRUE(ab.publishDue(1, 2, "Ref"));
  EXPECT_FALSE(ab.publishDue(1, 2, "Ref"));
  EXPECT_TRUE(ab.publishDue(2, 2, "Ref")) << "a new client";
  EXPECT_TRUE(ab.publishDue(2, 3, "Ref"));
  EXPECT_TRUE(ab.publishDue(2, 3, "Other"));
}

}  // namespace
