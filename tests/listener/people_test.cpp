// The people rules on their own: guest names, when the list is owed and may go out, and
// mutes that do not pass to a later connection on the same socket number.
#include "People.h"

#include <gtest/gtest.h>

namespace {

TEST(People, GuestsAreNumberedInTurn) {
  People p;
  EXPECT_EQ(p.nextGuest(), "Guest 1");
  EXPECT_EQ(p.nextGuest(), "Guest 2");
}

TEST(People, TheListIsOwedOnceAfterEachChangeAndPacedByTheStatusInterval) {
  People p;
  EXPECT_TRUE(p.takeChange(0)) << "nothing was sent yet";
  EXPECT_FALSE(p.takeChange(0));
  EXPECT_TRUE(p.takeChange(1)) << "someone joined";
  p.changed();
  EXPECT_TRUE(p.takeChange(1)) << "a name changed";
  EXPECT_FALSE(p.takeChange(1));

  EXPECT_TRUE(p.mayPublish(5));
  p.published(1000);
  EXPECT_FALSE(p.mayPublish(1299));
  EXPECT_TRUE(p.mayPublish(1300));
}

TEST(People, AMuteHoldsOnlyForTheConnectionsItWasMeantFor) {
  People p;
  p.mute(7, true, 3);  // connections up to serial 3 existed when the studio asked
  EXPECT_TRUE(p.muted(7, 3));
  EXPECT_FALSE(p.muted(8, 3)) << "another listener";
  EXPECT_FALSE(p.muted(7, 4)) << "a later connection reusing socket 7";
  EXPECT_FALSE(p.muted(7, 3)) << "the stale mute is gone";
  p.mute(7, true, 4);
  p.mute(7, false, 4);
  EXPECT_FALSE(p.muted(7, 4));
  p.mute(9, true, 5);
  p.forget(9);
  EXPECT_FALSE(p.muted(9, 5)) << "forgotten when the connection closes";
}

}  // namespace
