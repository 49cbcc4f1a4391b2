/*
 * Drives the stream server through real socket pairs and checks which client is heard, how sides A
 * and B are switched, and what each client and listener is told. A test queues bytes, then runs
 * passes in which the server reads and answers them, so nothing takes effect before the next pass.
 * Time moves only through step, which makes the limits exact to the millisecond. Mixed sound is
 * taken from a tap that empties when read, and received messages are likewise consumed, so tests
 * often read once just to discard earlier output.
 */
#include "ServerHarness.h"

#include <cmath>

namespace {

using IngestServer = ServerHarness;

// An empty block counts as a failure, so a test cannot pass because no sound arrived at all.
bool allNear(const std::vector<float>& v, float value) {
  for (float x : v)
    if (std::fabs(x - value) > 1e-6f) return false;
  return !v.empty();
}

TEST_F(IngestServer, NewestPluginFeedsAndTheOlderTakesOverWhenItLeaves) {
  int older = ingest();
  int newer = ingest();
  pass();
  sound(older, 256, 0.1f);
  sound(newer, 256, 0.2f);
  pass();
  EXPECT_TRUE(allNear(mixed(), 0.2f)) << "only the newest plug-in is heard";

  hangUp(newer);
  // The server must notice the hang-up before the older client sends again, because sound from a
  // client that is not feeding is dropped, as the first half shows.
  pass(2);
  sound(older, 256, 0.1f);
  pass();
  EXPECT_TRUE(allNear(mixed(), 0.1f));
}

TEST_F(IngestServer, ReferenceRoleHandsSideABackToTheOlderClient) {
  int plugin = ingest();
  int ref = ingest(3, kIngestRoleB);
  pass();
  // The reference connected last and would be side A by age alone. Its role moves it to B and
  // leaves A to the plug-in.
  EXPECT_EQ(server.selector().b(), idOf(ref));
  EXPECT_EQ(server.selector().a(), idOf(plugin));
  sound(plugin, 128, 0.3f);
  sound(ref, 128, -0.3f);
  pass();
  EXPECT_TRUE(allNear(mixed(), 0.3f)) << "the reference is not heard while side A is applied";
  // Bit 1 says that B is connected and bit 0 that B is applied, so 2 means A is still heard and 3
  // would mean B is.
  EXPECT_EQ(server.abFlags.load() & 3, 2) << "B connected, A applied";
}

// Plug-in, the app's A source and its B reference, with the studio signed in.
class ThreeClients : public ServerHarness {
 protected:
  // The order of connection matters: a joins after the plug-in and so becomes side A, while b is
  // kept out of that choice by its role. The final read discards the greeting messages, so tests
  // count only what they cause.
  void SetUp() override {
    ServerHarness::SetUp();
    // Switching to B is allowed only in state 2; states 0 and 1 keep A.
    server.accountState.store(2);
    plugin = ingest();
    a = ingest(3, kIngestRoleASource);
    b = ingest(3, kIngestRoleB);
    pass();
    ingestMessages(plugin);
  }
  int plugin = -1, a = -1, b = -1;
};

TEST_F(ThreeClients, SwitchFadesOutAThenFadesInBWithAMark) {
  EXPECT_EQ(server.selector().a(), idOf(a)) << "the newest client without role B";
  sound(a, 1024, 0.5f);
  pass();
  ASSERT_TRUE(allNear(mixed(), 0.5f));

  // The request comes from the plug-in, which feeds neither side: any client that is connected
  // this way can ask for the switch.
  message(plugin, IngestAB, 1);
  sound(a, 1024, 0.5f);  // fades to silence within 15 ms (720 frames at 48 kHz)
  pass();
  std::vector<float> out = mixed();
  ASSERT_GE(out.size(), 719u);
  ASSERT_LE(out.size(), 720u) << "the rest of the A block is dropped";
  // Each sample must be lower than the one before, so a fade that pauses or jumps back up fails.
  for (size_t i = 1; i < out.size(); ++i) EXPECT_LT(out[i], out[i - 1]);
  EXPECT_EQ(server.selector().applied(), 1);
  // mixTotal counts the frames taken so far, which is also the index of the next one. With 1024
  // frames before the switch and 720 in the fade, the mark would be 1744.
  EXPECT_EQ(server.selector().switchFrame(), mixTotal) << "the mark sits on B's first frame";
  EXPECT_TRUE(server.selector().markPending());

  sound(a, 1024, 0.5f);  // A no longer feeds
  sound(b, 1024, -0.25f);
  pass();
  out = mixed();
  ASSERT_EQ(out.size(), 1024u);
  // The fade-in rises by 1/720 per frame and its first frame already has one step, so frame 0 is
  // at 1/720, frame 718 at 719/720 and frame 720 at full level.
  float step = 0.25f / 720.0f;
  EXPECT_NEAR(out[0], -step, 1e-6f) << "B fades in from silence";
  EXPECT_NEAR(out[718], -0.25f, step);
  EXPECT_NEAR(out[720], -0.25f, 1e-6f);
  EXPECT_EQ(server.abFlags.load() & 3, 3);
}

TEST_F(ThreeClients, SilentSideSwitchesAfter151ms) {
  sound(a, 256, 0.5f);
  pass();
  message(plugin, IngestAB, 1);
  // The pass above stamped A's sound at the current clock, so this is exactly 150 ms later and the
  // limit is not yet exceeded.
  step(150);
  EXPECT_EQ(server.selector().applied(), 0) << "A sent 150 ms ago";
  step(1);
  EXPECT_EQ(server.selector().applied(), 1);
  // A has gone quiet, so there is nothing to fade out. The gain starts at 0 for B's fade-in.
  EXPECT_EQ(server.selector().gain(), 0.0f);
  EXPECT_TRUE(server.selector().markPending());
}

TEST_F(ThreeClients, ZeroFrameChunksDoNotHoldOffTheSwitch) {
  sound(a, 256, 0.5f);
  pass();
  message(plugin, IngestAB, 1);
  // Twenty steps of 10 ms make 200 ms, beyond the 150 ms limit. If empty chunks counted as sound,
  // A would never seem silent and the switch would not come.
  for (int i = 0; i < 20; ++i) {
    sound(a, 0, 0.5f);
    step(10);
  }
  EXPECT_EQ(server.selector().applied(), 1);
}

TEST_F(ThreeClients, SignedOutOrHeldStaysOnA) {
  struct Case {
    const char* what;
    int32_t account;
    bool hold;
  } cases[] = {{"signed out", 0, false}, {"signing in", 1, false}, {"reference starting", 2, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case sets both conditions, so the third tests the hold alone with the account signed
    // in.
    server.accountState.store(c.account);
    server.exchangeAbHold(c.hold);
    server.setRequestedSide(1);
    // A has sent nothing and 500 ms is far past the silence limit, so only the guard under test
    // can keep A applied.
    step(500);
    EXPECT_EQ(server.selector().applied(), 0);
  }
}

TEST_F(ThreeClients, ReferenceLeavingFallsBackToAAtFullGain) {
  message(plugin, IngestAB, 1);
  step(200);
  ASSERT_EQ(server.selector().applied(), 1);
  hangUp(b);
  pass();
  EXPECT_EQ(server.selector().b(), -1);
  // The fallback is checked in two stages: after one pass B is gone and the gain is full, and
  // after the next A is applied and starts again from silence.
  EXPECT_EQ(server.selector().gain(), 1.0f);
  pass();  // nothing comes from A either: switch at once, A fades in
  EXPECT_EQ(server.selector().applied(), 0);
  EXPECT_EQ(server.abFlags.load(), 0);
  sound(a, 128, 0.5f);
  pass();
  std::vector<float> out = mixed();
  ASSERT_EQ(out.size(), 128u);
  EXPECT_NEAR(out[0], 0.5f / 720, 1e-6f);
  // After 128 of the 720 fade frames the level is 0.5 * 128 / 720, about 0.089.
  EXPECT_NEAR(out[127], 0.5f * 128 / 720, 1e-5f);
}

TEST_F(ThreeClients, EachSideKeepsItsOwnSampleRate) {
  message(a, IngestRate, 44100);
  message(b, IngestRate, 96000);
  pass();
  EXPECT_EQ(server.sampleRate.load(), 44100.0) << "only the feeding client's rate applies";
  message(plugin, IngestAB, 1);
  step(200);
  EXPECT_EQ(server.sampleRate.load(), 96000.0);
  // A does not send its rate again, so the return to 44100 shows that the server kept it while B
  // was feeding.
  hangUp(b);
  pass(2);
  EXPECT_EQ(server.sampleRate.load(), 44100.0);
}

TEST_F(ThreeClients, FlagsArePublishedToVersion3ClientsAndListeners) {
  int old = ingest(1);
  int page = listener("Ann");
  step(1);
  ingestMessages(plugin);
  wsTexts(page);
  {
    // refName is shared state of the server and is written under modelMutex.
    std::lock_guard<std::mutex> lock(server.modelMutex);
    server.refName = "Music";
  }
  message(plugin, IngestAB, 1);
  // One pass picks up both the new name and the switch, so a single message carries them.
  step(200);
  auto ab = ofType(ingestMessages(plugin), IngestAB);
  ASSERT_EQ(ab.size(), 1u);
  EXPECT_EQ(ab[0].arg, 3u);
  EXPECT_EQ(ab[0].payload, "Music");
  EXPECT_TRUE(ofType(ingestMessages(old), IngestAB).empty()) << "version 1 gets no A/B";
  auto texts = wsTexts(page);
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.back(), "{\"type\":\"ab\",\"b\":true,\"ready\":true,\"name\":\"Music\",\"client\":true}");
  step(1);
  EXPECT_TRUE(ofType(ingestMessages(plugin), IngestAB).empty()) << "nothing changed";
  // The state is unchanged, but a joining version-3 client makes the server publish it again, and
  // the plug-in receives that message as well.
  ingest(3);
  step(1);
  EXPECT_EQ(ofType(ingestMessages(plugin), IngestAB).size(), 1u) << "a new version-3 client";
}

TEST_F(IngestServer, MalformedClientIsClosedOthersKeepBeingServed) {
  struct Case {
    const char* what;
    uint32_t type;
    uint32_t arg;
  } cases[] = {{"8193 frames", IngestSound, 8193},
               {"chat over 4096", IngestStudioChat, 4097},
               {"server-only type", IngestStatus, 0},
               {"unknown type", 31, 0}};
  int good = ingest();
  // The bad client is always the newest, so it is the feeding one until it is closed. The good
  // client must then take over for its sound to be heard.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int bad = ingest();
    pass();
    message(bad, c.type, c.arg);
    pass(2);
    // Anything the server sent before closing has to be read first. After that recv returns 0 for
    // a closed connection, while an open one would give -1 on this non-blocking socket.
    drain(bad);
    char byte;
    EXPECT_EQ(::recv(bad, &byte, 1, 0), 0) << "the connection is closed";
    // 8192 frames is the largest block the reader accepts, so this also shows that the limit
    // itself works through the whole server.
    sound(good, 8192, 0.25f);
    pass(2);
    EXPECT_EQ(mixed().size(), 8192u) << "8192 frames are taken, from the client still active";
    hangUp(bad);
  }
  ingestMessages(good);
  step(300);
  EXPECT_EQ(ofType(ingestMessages(good), IngestStatus).size(), 1u);
}

TEST_F(IngestServer, AnswersFollowTheAnnouncedVersion) {
  FakeTalk talk;
  talk.micList = "m|in=1\nm|in=1\tMic\n";
  talk.outList = "o|out=1\no|out=1\tOut\n";
  server.setTalkback(&talk);
  server.refList = [] { return std::string("\napp:x\tX\n"); };
  // This client never sends a hello, so it has announced no version and gets status alone.
  int v0 = connect(true);
  int v1 = ingest(1);
  int v2 = ingest(2);
  int v3 = ingest(3);
  int refSource = ingest(3, kIngestRoleB);
  pass();
  step(2000);
  // Reduces what a client received to its distinct kinds, with lists told apart by arg. They are
  // sorted as text, which is why 12 comes before 3 below. Reading consumes the messages, so each
  // client can be asked once.
  auto kinds = [&](int fd) {
    std::vector<std::string> out;
    for (const auto& g : ingestMessages(fd)) {
      std::string k = std::to_string(g.type);
      if (g.type == IngestList) k += "/" + std::to_string(g.arg);
      if (std::find(out.begin(), out.end(), k) == out.end()) out.push_back(k);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(kinds(v0), (V{"3"}));
  EXPECT_EQ(kinds(v1), (V{"12", "16", "19", "3", "6", "8/0"}));
  EXPECT_EQ(kinds(v2), (V{"12", "16", "19", "24", "3", "6", "8/0", "8/1"}));
  EXPECT_EQ(kinds(v3), (V{"12", "16", "19", "24", "28", "3", "6", "8/0", "8/1", "8/2", "8/3"}));
  // The reference source announced version 3 too, yet lists 2 and 3 are not sent to it.
  EXPECT_EQ(kinds(refSource), (V{"12", "16", "19", "24", "28", "3", "6", "8/0", "8/1"}));
}

TEST_F(IngestServer, SlowClientSkipsStatusAndCatchesUpOnChatLater) {
  int slow = ingest(1);
  pass();
  ingestMessages(slow);
  int small = 4096;
  // A small send buffer keeps the kernel from taking the backlog, so it stays in the connection's
  // output where the server can see it.
  ASSERT_EQ(::setsockopt(idOf(slow), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  StreamServer::Conn* conn = server.connForTest(idOf(slow));
  ASSERT_NE(conn, nullptr);
  // 70 kB of earlier output that the client has not read yet.
  for (int i = 0; i < 20; ++i) conn->output += ingestToClient(IngestStatus, 0, std::string(3500, 'x'));
  server.sendChat("one");
  step(300);
  EXPECT_EQ(conn->chatReplay, 0u) << "chat waits while 64 KiB are unsent";

  std::vector<Got> got;
  // Reading makes room and each pass sends more, until the backlog is low enough for the chat
  // line. The bound of 200 rounds ends the test if it never comes.
  for (int i = 0; i < 200 && ofType(got, IngestChatLine).empty(); ++i) {
    for (auto& g : ingestMessages(slow)) got.push_back(g);
    pass();
  }
  auto lines = ofType(got, IngestChatLine);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].payload, "\none");
  size_t statusWithLink = 0;
  // The filler messages are full of x, so a status without one was made by the server itself while
  // the client was behind.
  for (const auto& g : ofType(got, IngestStatus)) statusWithLink += g.payload.find('x') == std::string::npos;
  EXPECT_EQ(statusWithLink, 0u) << "status was skipped while the client was behind";
}

TEST_F(IngestServer, HelloReplaysTheLast20ChatLines) {
  for (int i = 0; i < 100; ++i) server.sendChat("line " + std::to_string(i));
  pass();
  EXPECT_EQ(server.chatTotal(), 100u);
  EXPECT_EQ(server.chatLog().size(), 60u);
  int late = ingest(1);
  pass();
  auto lines = ofType(ingestMessages(late), IngestChatLine);
  ASSERT_EQ(lines.size(), 20u);
  EXPECT_EQ(lines.front().payload, "\nline 80");
  EXPECT_EQ(lines.front().arg, 1u);
  EXPECT_EQ(lines.back().payload, "\nline 99");
}

TEST_F(IngestServer, StudioChatIsCleanedAndReachesListenersAndClients) {
  std::vector<std::string> seen;
  server.events().onStudioChat = [&](std::string t) { seen.push_back(t); };
  int plugin = ingest(1);
  int page = listener();
  pass();
  ingestMessages(plugin);
  wsTexts(page);
  std::string text = std::string(1500, 'a');
  message(plugin, IngestStudioChat, uint32_t(text.size()), text);
  // The literals are split because a hex escape takes every hex digit after it: joined, the F of
  // FILE would become part of the escape.
  message(plugin, IngestStudioChat, 9, "\x1F" "FILE\x1F" "1\x1F" "x");
  message(plugin, IngestStudioChat, 6, "a\nb\tc\x7f");
  message(plugin, IngestStudioChat, 0);
  pass(2);
  // Cleaning cuts the text to 1000 characters and turns each control character, 0x7f included,
  // into one space. The same cleaned text goes to the event, the clients and the listeners.
  ASSERT_EQ(seen.size(), 3u) << "an empty line is dropped";
  EXPECT_EQ(seen[0], std::string(1000, 'a'));
  EXPECT_EQ(seen[1], " FILE 1 x");
  EXPECT_EQ(seen[2], "a b c ");
  auto lines = ofType(ingestMessages(plugin), IngestChatLine);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2].payload, "\na b c ");
  auto texts = wsTexts(page);
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(texts[1], "{\"type\":\"chat\",\"from\":\"studio\",\"text\":\" FILE 1 x\"}");
}

TEST_F(IngestServer, SlotsAndGuards) {
  FakeTalk talk;
  server.setTalkback(&talk);
  std::vector<std::string> calls;
  server.signIn = [&](std::string e, std::string p) { calls.push_back("signIn " + e + "/" + p); };
  server.chooseViewMode = [&](int32_t m) { calls.push_back("view " + std::to_string(m)); };
  server.setTalkOverPlay = [&](bool on) { calls.push_back(on ? "talkplay on" : "talkplay off"); };
  server.chooseRef = [&](std::string r) { calls.push_back("ref " + r); };
  server.openChatWindow = [&] { calls.push_back("chat window"); };
  server.openVideoWindow = [&] { calls.push_back("video window"); };
  server.changePassword = [&](std::string p) { calls.push_back("password " + p); };
  int c = ingest();
  pass();
  // Sign-in text is split at the first newline. Without one no call is made, and in the next
  // message the second newline stays in the password as "pw\nx".
  message(c, IngestSignIn, 8, "no-line!");
  message(c, IngestSignIn, 8, "a@b\npw\nx");
  message(c, IngestViewChoice, 4);
  message(c, IngestViewChoice, 3);
  message(c, IngestTalk, 1);
  // Each 2 flips talk over play, which starts switched on, so two of them record off and then on.
  // The values 1 and 3 add no entry to calls.
  message(c, IngestTalk, 2);
  message(c, IngestTalk, 2);
  message(c, IngestTalk, 3);
  message(c, IngestRef, 5, "app:y");
  message(c, IngestOpenWindow, 1);
  message(c, IngestOpenWindow, 7);
  message(c, IngestPassword, 2, "pw");
  // Both rates lie just outside the accepted range and are ignored, so the rate stays at 48000.
  message(c, IngestRate, 7999);
  message(c, IngestRate, 768001);
  pass();
  EXPECT_EQ(calls, (std::vector<std::string>{"signIn a@b/pw\nx", "view 3", "talkplay off", "talkplay on",
                                             "ref app:y", "chat window", "video window", "password pw"}));
  EXPECT_TRUE(talk.on);
  EXPECT_TRUE(server.talkOverPlay.load());
  EXPECT_TRUE(server.passwordSet.load());
  EXPECT_EQ(server.sampleRate.load(), 48000.0);
}

TEST_F(IngestServer, TransportFollowedBySoundIsNotBare) {
  int c = ingest();
  pass();
  // The transport and its sound go out in one write, so the server finds the sound header right
  // behind the transport and ties playing to that sound.
  sound(c, 64, 0.1f, kIngestPlaying | kIngestPositionValid);
  pass();
  EXPECT_EQ(server.songPosition.load(), 1.0);
  ASSERT_TRUE(server.musicPlaying());
  step(400);
  EXPECT_FALSE(server.musicPlaying()) << "playing ends with the sound it came with";
  std::string bare;
  // The position 2.5 is sent without the valid flag, so it must be ignored and read as -1.
  appendIngestTransport(bare, kIngestPlaying, 2.5);
  put(c, bare);
  step(5);
  EXPECT_TRUE(server.musicPlaying()) << "a bare transport says playing without sound";
  EXPECT_EQ(server.songPosition.load(), -1.0) << "position not valid";
  step(400);
  EXPECT_FALSE(server.musicPlaying()) << "until it is not repeated";
}

}  // namespace
