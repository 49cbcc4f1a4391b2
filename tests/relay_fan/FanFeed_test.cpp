// One studio feed copied to its subs: sound filtering, groups of pictures, replay for
// newcomers, drops and key requests.
#include <gtest/gtest.h>

#include <cstring>

#include "FanFeed.h"

using namespace rv::relay;
using namespace std::chrono_literals;

namespace {

WsMsg picture(bool key, int ch, std::size_t n, char fill = 'p') {
  std::string b(std::max<std::size_t>(n, 8), fill);
  b[0] = key ? 1 : 0;
  b[1] = char(ch);
  return wsMsg(WsMsg::Binary, b);
}

WsMsg block(std::uint32_t flags, std::size_t n = 64) {
  std::string b(n, '\0');
  std::memcpy(&b[4], &flags, 4);  // little-endian host
  return wsMsg(WsMsg::Binary, b);
}

std::shared_ptr<Sub> newSub() {
  auto s = std::make_shared<Sub>();
  s->o = std::make_shared<Out>();
  return s;
}

// Everything the writer would send, in order; marks it written.
std::vector<WsMsg> drain(Out& o) {
  std::vector<WsMsg> r;
  while (auto m = o.next()) {
    o.written(m->size());
    r.push_back(*m);
  }
  return r;
}

FanFeed::Clock::time_point t0{};

}  // namespace

TEST(FanFeed, Paths) {
  struct Case {
    const char* key;
    const char* path;
  } cases[] = {
      {"a:s16", "/ws3?fan=1&v=fanab"},
      {"v:0", "/ws3/screen?fan=1&v=fanab"},
      {"v:1", "/ws3/screen?fan=1&v=fanab&h=1"},
      {"v:1lo", "/ws3/screen?fan=1&v=fanab&h=1&lo=1"},
  };
  for (auto& c : cases) EXPECT_EQ(feedPath(c.key, "fanab").value_or("none"), c.path) << c.key;
  EXPECT_FALSE(feedPath("v:2", "fanab"));
  EXPECT_FALSE(feedPath("a:", "fanab"));
  EXPECT_FALSE(feedPath("a:12345678", "fanab"));
}

TEST(FanFeed, UnknownFormatsAreTheStudiosDefault) {
  EXPECT_EQ(studioFormat("s16"), "s16");
  EXPECT_EQ(studioFormat("f32"), "f32");
  EXPECT_EQ(studioFormat("aac"), "aac");
  EXPECT_EQ(studioFormat("s24"), "s24");
  EXPECT_EQ(studioFormat("x&y=1"), "s24");
  EXPECT_EQ(studioFormat("S16"), "s24");
}

TEST(FanFeed, SoundStepDropsOnlyTheStudioOnlyCopy) {
  FanFeed f("a:s16");
  auto a = newSub(), b = newSub();
  f.addWith(a, true);
  f.addWith(b, true);
  struct Case {
    const char* name;
    WsMsg m;
    FanFeed::Step step;
  } cases[] = {
      {"ordinary block", block(0x0), FanFeed::Step::Used},
      {"studio-only copy", block(0x10000), FanFeed::Step::Ignored},
      {"short block with the bit", block(0x10000, 12), FanFeed::Step::Used},
      {"shorter than 8", wsMsg(WsMsg::Binary, "1234567"), FanFeed::Step::Ignored},
      {"peer camera with the bit", wsMsg(WsMsg::Binary, std::string("PCAM\0\0\1\0", 8) + std::string(40, 'c')),
       FanFeed::Step::Used},
      {"hello", wsMsg(WsMsg::Text, R"({"type":"hello","n":1})"), FanFeed::Step::Hello},
      {"other text", wsMsg(WsMsg::Text, R"({"type":"people"})"), FanFeed::Step::Ignored},
  };
  std::size_t used = 0;
  for (auto& c : cases) {
    EXPECT_EQ(f.soundStep(c.m), c.step) << c.name;
    if (c.step == FanFeed::Step::Used) used++;
  }
  auto got = drain(*a->o);
  EXPECT_EQ(got.size(), used);
  EXPECT_EQ(drain(*b->o).size(), used);
  // Shared, never copied per listener.
  EXPECT_EQ(got[0].data.get(), cases[0].m.data.get());
}

TEST(FanFeed, NewcomerGetsStatesThenGroupThenLive) {
  FanFeed f("v:1");
  auto state = wsMsg(WsMsg::Text, R"({"type":"screen","ch":1,"w":640})");
  f.pictureStep(state, t0);
  f.pictureStep(picture(false, 0, 100), t0);  // before any key: not kept
  auto key = picture(true, 0, 1000, 'k');
  auto d1 = picture(false, 0, 100, '1');
  f.pictureStep(key, t0);
  f.pictureStep(d1, t0);
  EXPECT_EQ(f.groupSize(0), 2u);
  auto s = newSub();
  f.addWith(s, true);
  auto live = picture(false, 0, 100, '2');
  f.pictureStep(live, t0);
  auto got = drain(*s->o);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].data, state.data);
  EXPECT_EQ(got[1].data, key.data);
  EXPECT_EQ(got[2].data, d1.data);
  EXPECT_EQ(got[3].data, live.data);
  EXPECT_EQ(f.takeDrops(s), 0);
}

TEST(FanFeed, GroupHoldsAKeyAndAtMost299After) {
  FanFeed f("v:1");
  f.pictureStep(picture(true, 1, 10), t0);
  for (int i = 0; i < 400; i++) f.pictureStep(picture(false, 1, 10), t0);
  EXPECT_EQ(f.groupSize(1), kGopMax);
  EXPECT_EQ(f.groupSize(0), 0u);
  f.pictureStep(picture(true, 1, 10), t0);
  EXPECT_EQ(f.groupSize(1), 1u);
  f.clearGroups();
  EXPECT_EQ(f.groupSize(1), 0u);
}

TEST(FanFeed, ReplayOverFourMiBIsCutAndWaitsForKey) {
  FanFeed f("v:1");
  f.pictureStep(picture(true, 0, 1 << 20), t0);
  for (int i = 0; i < 5; i++) f.pictureStep(picture(false, 0, 1 << 20), t0);
  auto s = newSub();
  f.addWith(s, true);
  EXPECT_EQ(s->o->count(), 4u);  // 4 MiB of the 6
  EXPECT_EQ(f.takeDrops(s), 0);
  drain(*s->o);
  // Waiting for a key because its replay was cut: skipped, but not the listener's drops.
  for (int i = 0; i < 10; i++) f.pictureStep(picture(false, 0, 100), t0);
  EXPECT_EQ(s->o->count(), 0u);
  EXPECT_EQ(f.takeDrops(s), 0);
  f.pictureStep(picture(true, 0, 100), t0);
  EXPECT_EQ(s->o->count(), 1u);
  // From that key on, a listener that falls behind counts again.
  drain(*s->o);
  ASSERT_TRUE(s->o->offer(wsMsg(WsMsg::Binary, std::string(kLimitSmall, 'x')), kLimitSmall));
  f.pictureStep(picture(false, 0, 100), t0);
  f.pictureStep(picture(false, 0, 100), t0);
  EXPECT_EQ(f.takeDrops(s), 2);
}

TEST(FanFeed, LivePicturesBehindAReplayAreNotDrops) {
  FanFeed f("v:1");
  f.pictureStep(picture(true, 0, 600 * 1024), t0);
  f.pictureStep(picture(false, 0, 100 * 1024), t0);
  auto s = newSub();
  f.addWith(s, true);
  // The replay is still leaving; live deltas queue behind it instead of dropping.
  bool ask = false;
  for (int i = 0; i < 5; i++) ask |= f.pictureStep(picture(false, 0, 50 * 1024), t0);
  EXPECT_FALSE(ask);
  EXPECT_EQ(f.takeDrops(s), 0);
  EXPECT_EQ(s->o->count(), 7u);
  // One that does not fit even the replay's room: the wait for a key it starts is not
  // counted either.
  EXPECT_TRUE(f.pictureStep(picture(false, 0, 4 << 20), t0));
  f.pictureStep(picture(false, 0, 100), t0);
  EXPECT_EQ(f.takeDrops(s), 0);
  f.pictureStep(picture(true, 0, 100), t0);
  EXPECT_EQ(s->o->count(), 8u);
  drain(*s->o);
  // Once it has left, the ordinary limits apply again.
  EXPECT_FALSE(f.pictureStep(picture(false, 0, 100 * 1024), t0 + 2s));
  EXPECT_TRUE(f.pictureStep(picture(false, 0, 100 * 1024), t0 + 2s));
  EXPECT_EQ(f.takeDrops(s), 1);
}

TEST(FanFeed, StalledListenerDropsOnlyItsOwnAndKeyAsksAreSpaced) {
  FanFeed f("v:1");
  auto slow = newSub(), fast = newSub();
  f.addWith(slow, false);
  f.addWith(fast, false);
  // Something big already waits for the slow listener.
  ASSERT_TRUE(slow->o->offer(wsMsg(WsMsg::Binary, std::string(150 * 1024, 'x')), kLimitSmall));
  int asks = 0;
  auto now = t0;
  for (int i = 0; i < 30; i++) {
    now += 100ms;
    if (f.pictureStep(picture(i % 10 == 0, 0, 20 * 1024), now)) asks++;
    drain(*fast->o);
  }
  EXPECT_EQ(f.takeDrops(fast), 0);
  EXPECT_EQ(f.takeDrops(slow), 27);  // all but the three keys, which fit the key limit
  EXPECT_EQ(asks, 2);                // drops from t=0.2 s on; not again at exactly 1 s later
  EXPECT_EQ(slow->o->count(), 4u);
  EXPECT_TRUE(slow->needKey[0]);
}

TEST(FanFeed, SecondBigKeyIsDroppedWhileTheFirstIsQueued) {
  FanFeed f("v:1");
  auto s = newSub();
  f.addWith(s, false);
  f.pictureStep(picture(true, 0, 500 * 1024), t0);
  EXPECT_TRUE(f.pictureStep(picture(true, 0, 600 * 1024), t0));
  EXPECT_EQ(s->o->count(), 1u);
  EXPECT_EQ(f.takeDrops(s), 1);
  EXPECT_TRUE(s->needKey[0]);
}

TEST(FanFeed, CallSubsGetPicturesWithoutHeaderFromAKey) {
  FanFeed f("v:1");
  f.pictureStep(picture(true, 0, 100), t0);
  auto s = newSub();
  std::vector<std::pair<std::size_t, bool>> got;
  s->rtc = [&](int ch, std::string_view au, bool key) {
    EXPECT_EQ(ch, 0);
    got.emplace_back(au.size(), key);
  };
  f.addWith(s, true);
  EXPECT_TRUE(got.empty());  // no replay into a call: it waits for a fresh key
  f.pictureStep(picture(false, 0, 50), t0);
  f.pictureStep(picture(true, 0, 60), t0);
  f.pictureStep(picture(false, 0, 70), t0);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], std::make_pair(std::size_t(52), true));
  EXPECT_EQ(got[1], std::make_pair(std::size_t(62), false));
  EXPECT_EQ(s->o->count(), 0u);
  EXPECT_EQ(f.takeDrops(s), 0);
}

TEST(FanFeed, LastLeavingAndJoinAgain) {
  FanFeed f("v:0");
  auto s = newSub();
  f.addWith(s, true);
  EXPECT_FALSE(f.remove(newSub()));
  EXPECT_TRUE(f.remove(s));
  EXPECT_EQ(f.subCount(), 0u);
}

TEST(FanFeed, HistoryIsCappedInBytesAndANewcomerThenWaitsForAKey) {
  // A studio sending a key and 300 deltas of 1 MiB: the relay keeps at most 4 MiB.
  FanFeed f("v:1");
  f.pictureStep(picture(true, 0, 1 << 20), t0);
  for (int i = 0; i < 300; i++) {
    f.pictureStep(picture(false, 0, 1 << 20, char('a' + i % 20)), t0);
    ASSERT_LE(f.groupBytes(0), kGopBytesMax);
  }
  EXPECT_EQ(f.groupSize(0), 4u);
  auto s = newSub();
  f.addWith(s, true);
  EXPECT_EQ(drain(*s->o).size(), 4u);
  // The history stopped before the latest deltas: the newcomer waits for the next key.
  f.pictureStep(picture(false, 0, 100), t0);
  EXPECT_EQ(s->o->count(), 0u);
  EXPECT_EQ(f.takeDrops(s), 0);
  auto key = picture(true, 0, 100);
  f.pictureStep(key, t0);
  auto got = drain(*s->o);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, key.data);
  EXPECT_EQ(f.groupSize(0), 1u);
  EXPECT_EQ(f.groupBytes(0), 100u);
  // One huge key picture is kept alone: a newcomer needs it to see anything.
  f.pictureStep(picture(true, 0, 6 << 20), t0);
  EXPECT_EQ(f.groupSize(0), 1u);
  f.pictureStep(picture(false, 0, 10), t0);
  EXPECT_EQ(f.groupSize(0), 1u);
}
