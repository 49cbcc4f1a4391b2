/*
 * These tests drive a server through listeners joining, leaving and being muted, and check the
 * list of visits it keeps. Each one opens connections, moves the clock, runs passes, and then
 * reads either the visit list or the messages a connection received. A visit that has ended stays
 * in the list with a non-zero left time, so the tests tell present from past by that field and not
 * by the list's size.
 */
#include "ServerHarness.h"

namespace {

class Visits : public ServerHarness {
 protected:
  // Returned by value, so a kept vector is a snapshot; call it again after a step to see a change.
  std::vector<StreamServer::Visit> visitList() { return server.visitList().visits; }
  int64_t listStart() { return server.visitList().start; }
  static constexpr uint64_t kMinute = 60000;
};

// One server through both cases in turn: Ann leaves the room empty for a while and comes back.
TEST_F(Visits, RoomRestartsOnlyAfterFifteenEmptyMinutes) {
  // The cases lie a minute either side of the limit, 840000 and 960000 ms. They share one server:
  // the first goes from one visit to two, and the second starts with those two and must end with
  // one.
  struct Case {
    uint64_t away;
    bool restarts;  // the list starts again with the returning visit alone
  } cases[] = {{14 * kMinute, false}, {16 * kMinute, true}};
  int ann = listener("Ann");
  step(1);
  ASSERT_NE(listStart(), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.away);
    int64_t start = listStart();
    size_t before = visitList().size();
    hangUp(ann);
    step(1);
    ASSERT_EQ(visitList().size(), before);
    EXPECT_NE(visitList().back().left, 0);
    // The clock jumps in one go, so the empty spell has to be worked out from times and not from
    // passes run meanwhile.
    now += c.away;
    ann = listener("Ann");
    step(1);
    EXPECT_EQ(visitList().size(), c.restarts ? 1u : before + 1);
    EXPECT_EQ(listStart() != start, c.restarts);
  }
}

TEST_F(Visits, UnnamedListenerIsOneVisitAndANameArrivesLater) {
  int page = listener();
  for (int i = 0; i < 5; ++i) step(10);
  ASSERT_EQ(visitList().size(), 1u) << "one visit, not one per pass";
  server.connForTest(idOf(page))->name = "Bo";
  step(10);
  EXPECT_EQ(visitList()[0].name, "Bo");
  EXPECT_EQ(visitList()[0].left, 0);
}

TEST_F(Visits, ReconnectOnTheSameSocketNumberIsASecondVisit) {
  int page = listener("Ann");
  step(1);
  int32_t oldId = idOf(page);
  hangUp(page);
  pass();  // the server notices and closes its end, freeing the number
  int again = listener("Ann");
  step(1);
  auto v = visitList();
  ASSERT_EQ(v.size(), 2u);
  EXPECT_NE(v[0].left, 0);
  EXPECT_EQ(v[1].left, 0);
  // Only logged, since two separate visits are expected whether or not the number came back.
  if (idOf(again) != oldId) GTEST_LOG_(INFO) << "socket number was not reused this time";
}

TEST_F(Visits, TwoJoiningInOnePassRaiseJoinedOnce) {
  std::vector<int32_t> joined;
  server.events().onListenerJoined = [&](int32_t n) { joined.push_back(n); };
  listener("A");
  listener("B");
  step(1);
  step(1);
  EXPECT_EQ(joined, (std::vector<int32_t>{2}));
}

TEST_F(Visits, PeopleMessageCountsNamesAndSeconds) {
  int a = listener("Ann \"A\"");
  int b = listener();
  step(1);
  now += 90'000;
  listener("Cy");
  step(1);
  auto texts = wsTexts(a);
  ASSERT_FALSE(texts.empty());
  // The unnamed listener is counted and keeps an empty string in its place; 90000 ms give a since
  // of 90.
  EXPECT_EQ(texts.back(), "{\"type\":\"people\",\"count\":3,\"names\":[\"Ann \\\"A\\\"\",\"\",\"Cy\"],\"since\":90}");
  wsTexts(b);
  step(1);
  EXPECT_TRUE(wsTexts(b).empty()) << "sent again only on a change";
}

TEST_F(Visits, MuteReachesTheListenerAndThePeopleBlob) {
  FakeTalk talk;
  server.setTalkback(&talk);
  int panel = ingest(3);
  int a = listener(std::string(50, 'n'));
  int b = listener("Line\nplanted\t9:0");
  step(1);
  wsTexts(a);
  // The argument packs the id and the state: id * 2, plus 1 to mute, so muting id 7 sends 15.
  message(panel, IngestMuteListener, uint32_t(idOf(a)) * 2 + 1);
  pass();
  EXPECT_EQ(wsTexts(a), (std::vector<std::string>{"{\"type\":\"muted\",\"on\":true}"}));
  step(300);  // the people list goes out at most once per status interval
  auto texts = wsTexts(a);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0].rfind("{\"type\":\"people\"", 0), 0u) << "the mute marks the people list changed";
  step(2000);
  auto lists = ofType(ingestMessages(panel), IngestList);
  std::string people;
  for (const auto& l : lists)
    if (l.arg == IngestListPeople) people = l.payload;
  // Each row is id:muted, a tab, then the name cut to 40 characters. Line breaks and tabs separate
  // rows and fields, so those within a name must arrive as spaces.
  EXPECT_EQ(people, "\n" + std::to_string(idOf(a)) + ":1\t" + std::string(40, 'n') + "\n" +
                        std::to_string(idOf(b)) + ":0\tLine planted 9:0\n");
  auto model = server.people();
  ASSERT_EQ(model.size(), 2u) << "a name cannot add rows";

  server.setListenerMuted(idOf(a), false);
  pass();
  EXPECT_EQ(wsTexts(a), (std::vector<std::string>{"{\"type\":\"muted\",\"on\":false}"}));
}

TEST_F(Visits, ReusedSocketNumberDoesNotInheritAMute) {
  int page = listener("Ann");
  step(1);
  int32_t id = idOf(page);
  hangUp(page);
  pass();  // removed; the number is free
  server.setListenerMuted(id, true);  // asked late, for the listener that left
  int next = listener("Bo");
  step(1);
  if (idOf(next) != id) GTEST_SKIP() << "socket number not reused";
  auto texts = wsTexts(next);
  for (const auto& t : texts) EXPECT_EQ(t.find("muted"), std::string::npos) << t;
  ASSERT_NE(server.connForTest(idOf(next)), nullptr);
  EXPECT_FALSE(server.connForTest(idOf(next))->muted);
}

}  // namespace
