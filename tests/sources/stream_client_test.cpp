// The ingest client against a scripted server end on loopback.
#include "FakeIngestServer.h"
#include "StreamClient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

namespace {

using Msgs = std::vector<ClientMsg>;

bool has(const Msgs& m, uint32_t type) { return FakeIngestServer::count(m, type) > 0; }

// Waits (bounded) for a condition on another thread's state.
bool eventually(const std::function<bool()>& cond, int ms = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  // The condition is tested before the deadline, so one that already holds succeeds whatever the
  // time limit.
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

// Checks the structure of the bytes, which is enough to catch a character cut in half: a text
// ending in a lone C3 fails because its lead byte promises two bytes and only one is left.
bool validUtf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The top bits of the lead byte give the length: C3 >> 5 is 6, so two bytes. A continuation
    // byte such as A9 matches no pattern and gets 0, which the next line rejects.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

// The server listens before the client learns its port, and the client is not started here, so a
// test can still set it up before calling connect(). Members are destroyed in reverse order, the
// client before the server.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.ok());
    client.ingestPort = server.port();
  }
  // Returns once the rate has arrived. It is the last message of the greeting, so tests may index
  // the greeting in server.msgs without waiting again.
  void connect() {
    client.start();
    ASSERT_TRUE(server.accept());
    ASSERT_TRUE(server.until([](const Msgs& m) { return has(m, IngestRate); }));
  }
  FakeIngestServer server;
  StreamClient client;
};

TEST(StreamClientStart, RetriesUntilTheServerListensThenHelloRoleAndRateComeFirst) {
  // Only the number is taken here; nothing listens on it until the server is built below, so the
  // client's early attempts have to fail and be repeated.
  int port = FakeIngestServer::freePort();
  StreamClient client;
  client.ingestPort = port;
  client.role = 2;
  client.sampleRate.store(44100.0);
  client.start();
  // A few refused attempts first.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_FALSE(client.connected.load());
  FakeIngestServer server(port);
  ASSERT_TRUE(server.ok());
  ASSERT_TRUE(server.accept());
  ASSERT_TRUE(server.until([](const Msgs& m) { return m.size() >= 3; }));
  EXPECT_EQ(server.msgs[0].type, IngestHello);
  EXPECT_EQ(server.msgs[0].arg, 3u);
  EXPECT_EQ(server.msgs[1].type, IngestRole);
  EXPECT_EQ(server.msgs[1].arg, 2u);
  EXPECT_EQ(server.msgs[2].type, IngestRate);
  EXPECT_EQ(server.msgs[2].arg, 44100u);
  // Polled, because the server can have the greeting before the client's flag is seen as set.
  EXPECT_TRUE(eventually([&] { return client.connected.load(); }));
  client.stop();
  EXPECT_FALSE(client.connected.load());
}

TEST_F(ClientTest, ThePluginSendsNoRole) {
  connect();
  EXPECT_EQ(server.msgs[0].type, IngestHello);
  // The rate directly after the hello shows that no role message went out between them; the
  // fixture leaves client.role at its default.
  EXPECT_EQ(server.msgs[1].type, IngestRate);
  EXPECT_EQ(client.appBundleId.load(), std::string("audio.ruvostream.app"));
}

TEST_F(ClientTest, MalformedServerMessagesDropTheConnectionAndTheClientComesBack) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::vector<Case> cases = {
      {"client-only type", ingestToClient(IngestHello, 3)},
      {"list over 4096", ingestToClient(IngestList, 0, std::string(4097, 'a'))},
      {"camera over 70000", ingestToClient(IngestCamera, 1, std::string(70001, 'a'))},
  };
  connect();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the first 12 bytes go out, so the 4097 and 70001 byte payloads never arrive in full.
    // The client has to give up on the announced size instead of reading the payload first.
    ASSERT_TRUE(server.send(c.bytes.substr(0, 12)));
    EXPECT_TRUE(server.closedWithin(3000));
    ASSERT_TRUE(server.accept());
    ASSERT_TRUE(server.until([](const Msgs& m) { return has(m, IngestHello); }));
  }
}

TEST_F(ClientTest, ALongChatLineDoesNotBreakTheReplay) {
  connect();
  std::string path = "/" + std::string(4095, 'p');
  std::string line = "Ann\n" + StreamStatus::fileLine(12, path, "b.wav");
  // Guards the premise: the line has to exceed the general payload limit, or the test would pass
  // without touching the larger allowance for chat lines.
  ASSERT_GT(line.size(), kIngestServerMaxPayload);
  ASSERT_TRUE(server.sendMsg(IngestChatLine, 0, line));
  ASSERT_TRUE(eventually([&] { return client.chatLines().size() == 1; }));
  EXPECT_FALSE(server.closedWithin(100));
  uint64_t size = 0;
  std::string p, name;
  ASSERT_TRUE(StreamStatus::parseFileLine(client.chatLines()[0].text, size, p, name));
  EXPECT_EQ(p, path);
}

TEST_F(ClientTest, ServerMessagesFillTheModel) {
  connect();
  // Two floats in host byte order, the microphone level in bytes 0 to 3 and the voices level in
  // bytes 4 to 7.
  std::string levels(8, '\0');
  float mic = 0.5f, voices = 0.25f;
  std::memcpy(levels.data(), &mic, 4);
  std::memcpy(levels.data() + 4, &voices, 4);
  server.sendMsg(IngestTalkState, 31, levels.substr(0, 4));  // too short: no effect
  server.sendMsg(IngestStatus, 3, "http://10.0.0.2:9420");
  // A list's first line is the current choice and each later line is an id, a tab and a name. The
  // argument picks the list: 0 microphones, 1 outputs, 2 references, 3 people.
  server.sendMsg(IngestList, 0, "m|in=1\nm|in=1\tMic\n");
  server.sendMsg(IngestList, 1, "o|out=1\no|out=1\tOut\n");
  server.sendMsg(IngestList, 2, "app:x\napp:x\tX\n");
  server.sendMsg(IngestList, 3, "\n7:1\tAnn\n");
  // The text before the first newline is the sender, empty here. The next message has no newline
  // and adds no line, so exactly one is expected below.
  server.sendMsg(IngestChatLine, 1, "\nhello");
  server.sendMsg(IngestChatLine, 0, "no newline");
  server.sendMsg(IngestShareLink, 2, "https://relay/s/abc");
  // The argument carries the account state, 2, together with a flag bit for the saved password;
  // the payload is the email, a newline and the note.
  server.sendMsg(IngestAccount, 2 | kIngestPasswordSaved, "a@b.c\nwelcome");
  server.sendMsg(IngestViewMode, 6);
  server.sendMsg(IngestCamera, 7, "Ann\nJPEG");
  server.sendMsg(IngestShareDisplay, 42);
  server.sendMsg(IngestAB, 3, "Player");
  // Messages on one connection are handled in order, so once this last one shows, the earlier ones
  // have been handled too and the checks below need no polling.
  ASSERT_TRUE(eventually([&] { return client.abFlags.load() == 3; }));
  EXPECT_FALSE(client.talkKnown.load());
  EXPECT_EQ(client.listenerCount.load(), 3);
  {
    // These are plain strings shared with the client's own thread, so they are read under its
    // mutex; the atomics need no lock.
    std::lock_guard<std::mutex> lock(client.modelMutex);
    EXPECT_EQ(client.localLink, "http://10.0.0.2:9420");
    EXPECT_EQ(client.refName, "Player");
    EXPECT_EQ(client.savedEmail, "a@b.c");
    EXPECT_EQ(client.signInNote, "welcome");
  }
  EXPECT_EQ(client.mics(), (std::vector<StreamStatus::Mic>{{"m|in=1", "Mic"}}));
  EXPECT_EQ(client.outCurrent(), "o|out=1");
  EXPECT_EQ(client.refCurrent(), "app:x");
  EXPECT_EQ(client.people(), (std::vector<StreamStatus::Mic>{{"7:1", "Ann"}}));
  ASSERT_EQ(client.chatLines().size(), 1u);
  EXPECT_EQ(client.chatLines()[0], (StreamStatus::ChatLine{true, "", "hello"}));
  EXPECT_EQ(client.shareLink(), "https://relay/s/abc");
  EXPECT_EQ(client.onlineShareState.load(), 2);
  EXPECT_EQ(client.accountState.load(), 2);
  EXPECT_TRUE(client.savedPassword.load());
  EXPECT_EQ(client.viewMode.load(), 6);
  EXPECT_EQ(client.cameras().count(7), 1u);
  EXPECT_EQ(client.shareDisplay.load(), 42u);

  // An unchanged account leaves the version alone.
  uint32_t version = client.accountVersion.load();
  server.sendMsg(IngestAccount, 2 | kIngestPasswordSaved, "a@b.c\nwelcome");
  // 31 sets the five lowest bits, and all five talk flags checked below come out true. Sent after
  // the repeated account, it also marks the point where that account has been handled.
  server.sendMsg(IngestTalkState, 31, levels);
  ASSERT_TRUE(eventually([&] { return client.talkKnown.load(); }));
  EXPECT_EQ(client.accountVersion.load(), version);
  EXPECT_FLOAT_EQ(client.micLevel.load(), 0.5f);
  EXPECT_FLOAT_EQ(client.voicesLevel.load(), 0.25f);
  EXPECT_TRUE(client.micOn.load() && client.listenerTalking.load() && client.micLive.load() &&
              client.talkOverPlay.load() && client.passwordSet.load());

  // A dropped connection clears the live fields and keeps the lists; the next
  // connection starts with no chat lines and a new chat version.
  uint32_t chat = client.chatVersion.load();
  server.dropClient();
  ASSERT_TRUE(server.accept());
  // The checks below do not poll, so the live fields have to be cleared by the time the new
  // connection's hello is in.
  ASSERT_TRUE(server.until([](const Msgs& m) { return has(m, IngestHello); }));
  EXPECT_EQ(client.listenerCount.load(), 0);
  EXPECT_EQ(client.shareLink(), "");
  EXPECT_EQ(client.onlineShareState.load(), 0);
  EXPECT_TRUE(client.cameras().empty());
  EXPECT_EQ(client.mics().size(), 1u);
  EXPECT_TRUE(client.chatLines().empty());
  EXPECT_GT(client.chatVersion.load(), chat);
}

// Everything is requested before start(), so the whole backlog goes out on the first connection
// and its order can be compared exactly.
TEST(StreamClientSlots, RequestsGoOutInOrderLatestValueWinsQueuesKeepEveryEntry) {
  FakeIngestServer server;
  StreamClient c;
  c.ingestPort = server.port();
  c.chooseMic("first");
  c.chooseMic("second");
  c.postChat("one");
  c.postChat("two");
  // One more than the queue holds: /f0 to /f15 are expected below and /f16 is not.
  for (int i = 0; i < 17; ++i) c.offerFile("/f" + std::to_string(i));
  c.offerFile("/" + std::string(3999, 'x'));  // 4000 bytes: dropped
  c.changePassword(std::string(200, 'p'));
  c.signIn("a@b.c", "pw");
  c.signOut();
  c.signInWithBrowser(true);
  c.chooseShareDisplay(9);
  c.chooseSide(1);
  c.chooseViewMode(2);
  c.openVideoWindow();
  c.openChatWindow();
  c.setOnlineShare(true);
  c.setTalk(true);
  c.setTalkOverPlay(false);
  c.muteListener(5, true);
  c.muteListener(6, false);
  c.chooseRef("app:x");
  c.chooseOutput("o|out=1");
  c.start();
  ASSERT_TRUE(server.accept());
  // The microphone is the last request to go out although it was chosen first, so its arrival
  // means the rest is already in.
  ASSERT_TRUE(server.until([](const Msgs& m) { return has(m, IngestMic); }));
  std::vector<std::pair<uint32_t, uint32_t>> seq;
  for (const ClientMsg& m : server.msgs) {
    // The greeting and the transports are left out because they are not requests, and how many
    // transports arrive depends on timing.
    if (m.type != IngestHello && m.type != IngestRate && m.type != IngestTransport)
      seq.push_back({m.type, m.arg});
  }
  std::vector<std::pair<uint32_t, uint32_t>> want = {{IngestStudioChat, 3}, {IngestStudioChat, 3}};
  // Text requests carry their payload length as the argument: 3 for "/f0", 4 for "/f10".
  for (int i = 0; i < 16; ++i)
    want.push_back({IngestOfferFile, uint32_t(("/f" + std::to_string(i)).size())});
  std::vector<std::pair<uint32_t, uint32_t>> rest = {
      {IngestSignIn, 8},       {IngestSignOut, 0},    {IngestBrowserSignIn, 1},
      {IngestShareDisplay, 9}, {IngestAB, 1},         {IngestViewChoice, 2},
      {IngestOpenWindow, 0},   {IngestOpenWindow, 1}, {IngestShareOnline, 1},
      {IngestTalk, 1},         {IngestTalk, 2},       {IngestPassword, 128},
      {IngestMuteListener, 11}, {IngestMuteListener, 12}, {IngestRef, 5},
      {IngestOutput, 7},       {IngestMic, 6}};
  want.insert(want.end(), rest.begin(), rest.end());
  EXPECT_EQ(seq, want);
  EXPECT_EQ(FakeIngestServer::only(server.msgs, IngestMic)[0].payload, "second");
  EXPECT_EQ(FakeIngestServer::only(server.msgs, IngestStudioChat)[1].payload, "two");
  EXPECT_EQ(FakeIngestServer::only(server.msgs, IngestSignIn)[0].payload, "a@b.c\npw");
}

TEST_F(ClientTest, OverlongTextsAreClippedToTheServersLimitsOnCharacterBoundaries) {
  connect();
  // Two-byte characters behind a single "x" start at odd offsets, so an even limit falls inside
  // one. For 128 bytes, "x" and 63 characters make 127, and the next character would end at 129.
  std::string accents;
  while (accents.size() < 6000) accents += "\xC3\xA9";  // é
  struct Case {
    uint32_t type;
    std::function<void()> call;
    size_t limit;
  };
  std::vector<Case> cases = {
      {IngestStudioChat, [&] { client.postChat("x" + accents); }, 4096},
      {IngestMic, [&] { client.chooseMic("x" + accents); }, 512},
      {IngestOutput, [&] { client.chooseOutput("x" + accents); }, 512},
      {IngestRef, [&] { client.chooseRef("x" + accents); }, 512},
      {IngestSignIn, [&] { client.signIn("a@b.c", "x" + accents); }, 600},
      {IngestPassword, [&] { client.changePassword("x" + accents); }, 128},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    c.call();
    ASSERT_TRUE(server.until([&](const Msgs& m) { return has(m, c.type); }));
    std::string got = FakeIngestServer::only(server.msgs, c.type)[0].payload;
    EXPECT_LE(got.size(), c.limit);
    // Clipping may give up at most the one byte of a split character, so cutting far too short
    // fails as well.
    EXPECT_GE(got.size(), c.limit - 1);
    EXPECT_TRUE(validUtf8(got));
  }
  EXPECT_FALSE(server.closedWithin(50));
}

TEST_F(ClientTest, ChunksCarryTheSongPositionOfTheirFirstFrame) {
  connect();
  // Ties frame 1000 to song position 10.0 s; the position of any other frame follows from its
  // distance to frame 1000 at 48000 frames per second.
  client.setTransport(1000, 10.0, kIngestPlaying | kIngestPositionValid);
  std::vector<float> l(512), r(512);
  uint64_t total = 0;
  while (total < 50000) {
    // Keeps the backlog below 16384 frames before each block. If a block were lost, the frame
    // total awaited below would never be reached.
    ASSERT_TRUE(eventually([&] { return client.framesWritten() - client.framesSent() < 16384; }));
    // Each sample holds its own frame number, which a float stores exactly at this size, so a
    // received chunk tells where it began.
    for (size_t i = 0; i < l.size(); ++i) l[i] = r[i] = float(total + i);
    client.writeFrames(l.data(), r.data(), 512);
    total += 512;
  }
  ASSERT_TRUE(server.until([&](const Msgs& m) {
    uint64_t frames = 0;
    for (const ClientMsg& x : m)
      if (x.type == IngestSound) frames += x.arg;
    return frames >= total;
  }));
  // Each sound chunk follows its transport; the first sample tells the chunk's frame.
  int checked = 0;
  // Starts at 1 because each sound message is compared with the message just before it.
  for (size_t i = 1; i < server.msgs.size(); ++i) {
    const ClientMsg& s = server.msgs[i];
    if (s.type != IngestSound) continue;
    const ClientMsg& t = server.msgs[i - 1];
    ASSERT_EQ(t.type, IngestTransport);
    EXPECT_LE(s.arg, 1024u);
    float first;
    std::memcpy(&first, s.payload.data(), 4);
    double pos;
    std::memcpy(&pos, t.payload.data(), 8);
    // Frames before the anchor count backwards: a chunk starting at frame 0 gets 10 - 1000 /
    // 48000, about 9.979 s.
    EXPECT_DOUBLE_EQ(pos, 10.0 + (double(first) - 1000.0) / 48000.0);
    if (first == 49000.0f) {
      EXPECT_DOUBLE_EQ(pos, 11.0);
    }
    ++checked;
  }
  // The loop writes 98 blocks of 512, which is 50176 frames. At no more than 1024 frames a chunk,
  // that takes at least 49 chunks.
  EXPECT_GT(checked, 48);
}

TEST(StreamClientTransport, WithoutSoundABareTransportGoesOutEvery50msAfter100ms) {
  FakeIngestServer server;
  // The client's time moves only when the test adds to it, so real delays cannot trigger a
  // transport. It is atomic because the client's thread reads it.
  std::atomic<uint64_t> now{1000};
  StreamClient c;
  c.ingestPort = server.port();
  c.setClock([&] { return now.load(); });
  c.setTransport(0, 2.5, kIngestPositionValid);
  c.start();
  ASSERT_TRUE(server.accept());
  ASSERT_TRUE(server.until([](const Msgs& m) { return has(m, IngestRate); }));
  // 100 ms of real time pass here while the client's clock stands still, so nothing may be sent.
  EXPECT_FALSE(server.until([](const Msgs& m) { return has(m, IngestTransport); }, 100));
  now += 101;
  ASSERT_TRUE(server.until([](const Msgs& m) { return has(m, IngestTransport); }));
  ClientMsg t = FakeIngestServer::only(server.msgs, IngestTransport)[0];
  EXPECT_EQ(t.arg, kIngestPositionValid);
  double pos;
  std::memcpy(&pos, t.payload.data(), 8);
  // Exact equality holds because the playing flag is not set, so the position stays at 2.5 while
  // the clock moves on.
  EXPECT_EQ(pos, 2.5);
  EXPECT_EQ(c.songPosition.load(), 2.5);
  // 30 ms after the first transport is too early for the next; the second step makes it 60 and
  // passes the 50 ms interval.
  now += 30;
  EXPECT_FALSE(server.until([](const Msgs& m) { return FakeIngestServer::count(m, IngestTransport) > 1; }, 100));
  now += 30;
  EXPECT_TRUE(server.until([](const Msgs& m) { return FakeIngestServer::count(m, IngestTransport) > 1; }));
}

TEST(StreamClientSound, SoundWrittenWhileDisconnectedIsDiscarded) {
  int port = FakeIngestServer::freePort();
  StreamClient c;
  c.ingestPort = port;
  c.start();
  std::vector<float> l(1000, 0.5f), r(1000, 0.5f);
  c.writeFrames(l.data(), r.data(), 1000);
  // framesSent() counts frames taken from the buffer, whether or not they reached a server:
  // nothing listens on this port, yet it has to reach 1000.
  ASSERT_TRUE(eventually([&] { return c.framesSent() == 1000; }));
  c.stop();
}

// A server that stops reading: once more than 524287 bytes wait in the client's send
// buffer, whole sound chunks are dropped (never cut); sound flows again once it reads.
TEST_F(ClientTest, SoundChunksAreDroppedWhileTheServerDoesNotRead) {
  connect();
  std::vector<float> l(16384, 0.25f), r(16384, 0.25f);
  const uint64_t total = 8u << 20;  // 64 MB of sound; the socket buffers hold a few MB
  for (uint64_t written = 0; written < total; written += l.size()) {
    // Waiting until the client has taken every frame keeps its input buffer from overflowing, so
    // the missing frames can only be lost on the way to the socket.
    ASSERT_TRUE(eventually([&] { return client.framesWritten() == client.framesSent(); }));
    client.writeFrames(l.data(), r.data(), uint32_t(l.size()));
  }
  ASSERT_TRUE(eventually([&] { return client.framesSent() == total; }));
  // Everything that was queued arrives; far less than was written.
  uint64_t frames = 0;
  size_t seen = 0;
  // Used for counting, not as a condition. seen remembers how far earlier calls got, so no message
  // is counted twice as the list grows, and returning false keeps until() collecting for its full
  // time.
  auto soundFrames = [&](const Msgs& m) {
    for (; seen < m.size(); ++seen) {
      if (m[seen].type != IngestSound) continue;
      EXPECT_LE(m[seen].arg, 1024u);
      // A frame is two floats, 8 bytes, so a full chunk of 1024 frames carries 8192.
      EXPECT_EQ(m[seen].payload.size(), size_t(m[seen].arg) * 8) << "whole chunks only";
      frames += m[seen].arg;
    }
    return false;
  };
  server.until(soundFrames, 1500);
  EXPECT_GT(frames, 0u);
  EXPECT_LT(frames, total / 4) << frames << " of " << total << " frames arrived";
  // Reading again, new sound arrives.
  uint64_t before = frames;
  client.writeFrames(l.data(), r.data(), uint32_t(l.size()));
  // soundFrames adds to the same running total, so this waits for the 16384 newly written frames
  // on top of what had arrived before.
  EXPECT_TRUE(server.until([&](const Msgs& m) {
    soundFrames(m);
    return frames >= before + l.size();
  }));
}

}  // namespace
