// The listener queue's limits: bytes per kind of message, the message count.
#include <gtest/gtest.h>

#include "FanOut.h"

using namespace rv::relay;

namespace {
WsMsg bin(std::size_t n) { return wsMsg(WsMsg::Binary, std::string(n, 'x')); }
}  // namespace

TEST(FanOut, OfferKeepsEachLimitWhileSomethingIsQueued) {
  struct Case {
    const char* name;
    std::size_t first, second, limit;
    bool secondQueued;
  } cases[] = {
      {"two sound blocks fit", 4000, 4000, kLimitSmall, true},
      {"a delta over the small limit", 100000, 70000, kLimitSmall, false},
      {"exactly at the limit", 100000, 63840, kLimitSmall, true},
      {"second big key picture dropped", 500 * 1024, 600 * 1024, kLimitKey, false},
      {"replay room", 3 << 20, 1 << 20, kLimitReplay, true},
  };
  for (auto& c : cases) {
    Out o;
    EXPECT_TRUE(o.offer(bin(c.first), c.limit)) << c.name;
    EXPECT_EQ(o.offer(bin(c.second), c.limit), c.secondQueued) << c.name;
    EXPECT_EQ(o.queued(), c.first + (c.secondQueued ? c.second : 0)) << c.name;
  }
}

TEST(FanOut, OversizeMessageGoesWhenNothingIsQueued) {
  Out o;
  EXPECT_TRUE(o.offer(bin(2 << 20), kLimitKey));
  auto m = o.next();
  ASSERT_TRUE(m);
  EXPECT_FALSE(o.offer(bin(10), kLimitSmall));  // taken but not yet written still counts
  o.written(m->size());
  EXPECT_EQ(o.queued(), 0u);
  EXPECT_TRUE(o.offer(bin(10), kLimitSmall));
}

TEST(FanOut, CountLimitAndClose) {
  int closes = 0;
  Out o([&] { closes++; });
  for (std::size_t i = 0; i < kOutMaxMessages; i++) ASSERT_TRUE(o.offer(bin(1), kLimitSmall));
  EXPECT_FALSE(o.offer(bin(1), kLimitSmall));
  o.close();
  o.close();
  EXPECT_EQ(closes, 1);
  EXPECT_FALSE(o.offer(bin(1), kLimitSmall));
  EXPECT_FALSE(o.next());
}

TEST(FanOut, OfferWithItsOwnCountStopsThere) {
  Out o;
  for (int i = 0; i < 50; i++) ASSERT_TRUE(o.offer(bin(100), SIZE_MAX, 50));
  EXPECT_FALSE(o.offer(bin(100), SIZE_MAX, 50));  // a call's voice beyond a second waits nowhere
  EXPECT_TRUE(o.pushOwn(bin(100)));               // the relay's own text still goes
  auto m = o.next();
  o.written(m->size());
  EXPECT_FALSE(o.offer(bin(100), SIZE_MAX, 50));
  m = o.next();
  o.written(m->size());
  EXPECT_TRUE(o.offer(bin(100), SIZE_MAX, 50));
}

TEST(FanOut, PushOwnNeedsOnlyRoomInCount) {
  Out o;
  EXPECT_TRUE(o.offer(bin(kLimitKey), kLimitKey));
  EXPECT_TRUE(o.pushOwn(bin(kLimitKey)));
  for (std::size_t i = o.count(); i < kOutMaxMessages; i++) ASSERT_TRUE(o.pushOwn(bin(0)));
  EXPECT_FALSE(o.pushOwn(bin(0)));
  o.close();
  EXPECT_FALSE(o.pushOwn(bin(0)));
}

TEST(FanOut, MessagesLeaveInOrderAsTheQueueGrowsWrapsAndEmpties) {
  Out o;
  std::size_t in = 1, out = 1;
  // Bursts of growing length, each partly taken before the next, so the ring wraps while
  // it grows; then it drains, and serves again after being given back.
  for (std::size_t burst : {3, 5, 9, 17, 600, 2, 1500}) {
    for (std::size_t i = 0; i < burst; ++i) ASSERT_TRUE(o.pushOwn(bin(in++)));
    for (std::size_t i = 0; i < burst / 2 + 1; ++i) {
      auto m = o.next();
      ASSERT_TRUE(m);
      EXPECT_EQ(m->size(), out++);
      o.written(m->size());
    }
  }
  while (auto m = o.next()) {
    EXPECT_EQ(m->size(), out++);
    o.written(m->size());
  }
  EXPECT_EQ(out, in);
  EXPECT_EQ(o.queued(), 0u);
  ASSERT_TRUE(o.pushOwn(bin(7)));
  EXPECT_EQ(o.next()->size(), 7u);
}

TEST(FanOut, FinishSendsItsMessageLastThenEnds) {
  int closes = 0;
  Out o([&] { closes++; });
  ASSERT_TRUE(o.offer(bin(10), kLimitSmall));
  ASSERT_TRUE(o.offer(bin(20), kLimitSmall));
  auto taken = o.next();  // being written while the out is finished
  ASSERT_TRUE(o.offer(bin(30), kLimitSmall));
  EXPECT_TRUE(o.finish(bin(2)));
  EXPECT_FALSE(o.finish(bin(3)));
  EXPECT_FALSE(o.pushOwn(bin(1)));
  EXPECT_EQ(o.count(), 1u);
  o.written(taken->size());
  EXPECT_EQ(closes, 0);
  auto last = o.next();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->size(), 2u);
  EXPECT_EQ(o.queued(), 2u);
  o.written(last->size());
  EXPECT_TRUE(o.closed());
  o.close();
  EXPECT_EQ(closes, 0);  // the connection is its owner's to end after the last message
  EXPECT_EQ(o.queued(), 0u);
}
