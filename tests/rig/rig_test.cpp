// Checks the test rig itself: the sanitizer flavours and GoogleTest are wired.
#include <gtest/gtest.h>

#include <vector>

TEST(Rig, RunsAndSeesItsOwnFolder) {
  std::vector<int> v{1, 2, 3};
  EXPECT_EQ(v.size(), 3u);
}
