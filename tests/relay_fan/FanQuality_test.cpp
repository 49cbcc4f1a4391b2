// The move between sharp and light pictures by the drops seen at each look.
#include <gtest/gtest.h>

#include <vector>

#include "FanQuality.h"

using namespace rv::relay;

TEST(FanQuality, MovesByDrops) {
  using M = FanQuality::Move;
  struct Case {
    const char* name;
    bool light;
    std::vector<int> drops;
    M last;  // the move at the last look; every earlier look stays
  } cases[] = {
      {"6 drops at once", false, {6}, M::ToLight},
      {"5 drops once", false, {5}, M::Stay},
      {"2 then 1", false, {2, 1}, M::Stay},
      {"2 then 3", false, {2, 3}, M::ToLight},
      {"2, 1, 2: not in a row", false, {2, 1, 2}, M::Stay},
      {"14 quiet looks", true, std::vector<int>(14, 0), M::Stay},
      {"15 quiet looks", true, std::vector<int>(15, 0), M::ToSharp},
      {"a drop restarts the quiet count", true, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}, M::Stay},
  };
  for (auto& c : cases) {
    FanQuality q;
    for (std::size_t i = 0; i < c.drops.size(); i++) {
      M m = q.check(c.light, c.drops[i]);
      EXPECT_EQ(m, i + 1 == c.drops.size() ? c.last : M::Stay) << c.name << " look " << i;
    }
  }
}

TEST(FanQuality, CountsStartAgainAfterAMove) {
  FanQuality q;
  EXPECT_EQ(q.check(false, 3), FanQuality::Move::Stay);
  EXPECT_EQ(q.check(false, 3), FanQuality::Move::ToLight);
  // Back on sharp later: one rough look alone does not move again.
  for (int i = 0; i < 14; i++) EXPECT_EQ(q.check(true, 0), FanQuality::Move::Stay);
  EXPECT_EQ(q.check(true, 0), FanQuality::Move::ToSharp);
  EXPECT_EQ(q.check(false, 3), FanQuality::Move::Stay);
}
