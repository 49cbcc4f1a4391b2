/*
 * Runs one table of identities through IsDawBundle, mixing dotted bundle ids with bare process
 * names, and near misses such as "com.apple" show that a shared prefix is not enough.
 */
#include "IsDawBundle.h"

#include <gtest/gtest.h>

TEST(IsDawBundle, BundlePrefixesAndLinuxProcessNames) {
  struct Case {
    const char* identity;
    bool daw;
  } cases[] = {
      {"com.apple.logic10", true},
      {"COM.AVID.PROTOOLS", true},  // case does not matter
      {"com.avid.ProTools", true},
      {"com.ableton.live", true},
      {"com.steinberg.cubase13", true},
      {"com.image-line.flstudio", true},
      {"com.acoustica.mixcraft10", true},
      {"com.apple.Music", false},
      {"com.spotify.client", false},
      {"com.apple", false},
      {"", false},
      {"reaper", true},
      {"bitwig-studio", true},
      {"BitwigAudioEngine-X64-AVX2", true},
      {"Mixbus32C", true},
      {"studioone", true},
      {"pacat", false},
      {"spotify", false},
      {"vlc", false},
      {"chromium", false},
  };
  // EXPECT rather than ASSERT, so one wrong row does not hide the rows after it.
  for (const Case& c : cases) EXPECT_EQ(IsDawBundle(c.identity), c.daw) << c.identity;
}
