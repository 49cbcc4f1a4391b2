// Sound and pictures as they leave the server, fed the way the sources feed it: ducking
// under listeners' voices, the A/B switch mark, song positions, picture pacing, and
// listeners' camera pictures to ingest clients. Socket pairs and a stepped clock.
#include "Fixture.h"
#include "Ingest.h"
#include "IngestWriter.h"

#include <cmath>

namespace {

using DeliveryTest = ServerFixture;

float sampleAt(const std::string& block, size_t frame) {
  float v;
  std::memcpy(&v, block.data() + 16 + 8 * frame, 4);
  return v;
}
double positionOf(const std::string& block) {
  double v;
  std::memcpy(&v, block.data() + 8, 8);
  return v;
}

// An ingest client's end: what it sends, and the messages it got (type, arg, payload).
struct IngestPeer : Peer {
  void message(uint32_t type, uint32_t arg, const std::string& payload = {}) {
    std::string out;
    appendIngestToServer(out, type, arg, payload);
    send(out);
  }
  void sound(uint32_t frames, float value) {
    std::vector<float> f(size_t(frames) * 2, value);
    std::string out;
    appendIngestSound(out, f.data(), frames);
    send(out);
  }
  std::vector<std::tuple<uint32_t, uint32_t, std::string>> messages() {
    drain();
    std::vector<std::tuple<uint32_t, uint32_t, std::string>> out;
    while (buffer.size() >= 12) {
      uint32_t len = u32(buffer, 8);
      if (buffer.size() < 12 + size_t(len)) break;
      out.emplace_back(u32(buffer, 0), u32(buffer, 4), buffer.substr(12, len));
      buffer.erase(0, 12 + len);
    }
    return out;
  }
};

std::unique_ptr<IngestPeer> ingest(ServerFixture* f, StreamServer& s, uint32_t version) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  auto p = std::make_unique<IngestPeer>();
  p->fd = fds[1];
  p->id = fds[0];
  s.adoptForTest(fds[0], true);
  p->message(IngestHello, version);
  (void)f;
  return p;
}

// While the studio plays, a listener's voice takes the music down to 0.4 within 80 ms,
// and it comes back to 1 within 80 ms once the voice ends.
TEST_F(DeliveryTest, MusicDucksUnderAListenersVoiceAndComesBack) {
  auto talker = listener();
  auto other = listener();
  for (Peer* p : {talker.get(), other.get()}) p->text("{\"type\":\"format\",\"value\":\"f32\"}");
  pass();
  transport(kIngestPlaying);
  talker->binary(talkFrame(48000, std::vector<int16_t>(2400, 16384)));  // the queue's 50 ms
  std::vector<std::string> own;
  auto block = [&](bool voice) {
    if (voice) talker->binary(talkFrame(48000, std::vector<int16_t>(1024, 16384)));
    transport(kIngestPlaying);
    feed(std::vector<float>(2048, 0.5f));
    pass();
    now += 21;
    for (auto& b : talker->binaries()) own.push_back(b);  // the studio alone: no own voice
  };
  for (int i = 0; i < 4; ++i) block(true);
  ASSERT_EQ(own.size(), 4u);
  ASSERT_TRUE(s.musicPlaying());
  EXPECT_GT(sampleAt(own[0], 0), 0.499f) << "the ramp starts at 1";
  EXPECT_LT(sampleAt(own[0], 1023), 0.5f * 0.8f) << "and moves down";
  // 3840 frames are 80 ms at 48000 Hz.
  EXPECT_NEAR(sampleAt(own[3], 3840 - 3072), 0.2f, 1e-5) << "0.4 within 80 ms";
  auto heard = other->binaries();
  ASSERT_EQ(heard.size(), 4u);
  EXPECT_NEAR(sampleAt(heard[3], 1023), 0.2f + 0.5f, 1e-4) << "the other hears music at 0.4 and the voice";

  own.clear();
  for (int i = 0; i < 8; ++i) block(false);  // the voice has ended
  ASSERT_EQ(own.size(), 8u);
  size_t back = 0;
  for (size_t b = 0; b < own.size() && back == 0; ++b) {
    for (size_t f = 0; f < 1024; ++f) {
      if (sampleAt(own[b], f) >= 0.5f - 1e-6) {
        back = b * 1024 + f;
        break;
      }
    }
  }
  ASSERT_GT(back, 0u);
  // The queue empties first (1024 + the 50 ms left of the voice), then 80 ms at most.
  EXPECT_LE(back, 2400u + 3840u) << "back to 1 within 80 ms of the voice's end";
  EXPECT_NEAR(sampleAt(own.back(), 1023), 0.5f, 1e-6);

  // Not playing: a voice never ducks the studio.
  transport(0);
  now += 1000;
  pass();
  talker->binary(talkFrame(48000, std::vector<int16_t>(4000, 16384)));
  feed(std::vector<float>(2048, 0.5f));
  pass();
  auto still = talker->binaries();
  ASSERT_FALSE(still.empty());
  EXPECT_NEAR(sampleAt(still.back(), 1023), 0.5f, 1e-6);
}

// A switch from A to B: A fades out, B fades in, and the first block at or after the
// switch point, and only that one, carries 0x800.
TEST_F(DeliveryTest, FirstBlockAfterAnABSwitchCarriesTheMark) {
  auto l = listener();
  l->text("{\"type\":\"format\",\"value\":\"f32\"}");
  auto a = ingest(this, s, 3);
  auto b = ingest(this, s, 3);
  b->message(IngestRole, kIngestRoleB);
  pass();
  ASSERT_EQ(s.selector().b(), b->id);
  std::vector<std::string> blocks;
  for (int i = 0; i < 6; ++i) {
    if (i == 2) a->message(IngestAB, 1);
    a->sound(1000, 0.25f);
    b->sound(1000, 0.75f);
    pass();
    now += 21;
    for (auto& blk : l->binaries()) blocks.push_back(blk);
  }
  ASSERT_EQ(s.selector().applied(), 1);
  std::vector<size_t> marked;
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (u32(blocks[i], 4) & 0x800) marked.push_back(i);
  }
  ASSERT_EQ(marked.size(), 1u);
  size_t m = marked[0];
  ASSERT_GT(m, 0u);
  EXPECT_GE(u32(blocks[m], 0), uint32_t(s.selector().switchFrame())) << "it starts at or after the switch point";
  EXPECT_LT(u32(blocks[m - 1], 0), uint32_t(s.selector().switchFrame())) << "the block before does not";
  for (size_t i = 0; i + 1 < m; ++i) {
    EXPECT_NEAR(sampleAt(blocks[i], 10), 0.25f, 1e-6) << "A before the switch, block " << i;
  }
  EXPECT_NEAR(sampleAt(blocks[m], (blocks[m].size() - 16) / 8 - 1), 0.75f, 1e-6) << "B after it";
}

// The song position of each block: the transport's position plus the frames since it
// came, over the rate, while the transport says playing; flag 0x2 while it is valid.
TEST_F(DeliveryTest, BlocksCarryTheSongPositionOfTheirFirstFrame) {
  auto l = listener();
  l->text("{\"type\":\"format\",\"value\":\"f32\"}");
  auto a = ingest(this, s, 3);
  pass();
  std::string transport;
  appendIngestTransport(transport, kIngestPlaying | kIngestPositionValid, 12.5);
  std::vector<float> frames(4096 * 2, 0.1f);
  appendIngestSound(transport, frames.data(), 4096);
  a->send(transport);
  pass();
  auto blocks = l->binaries();
  ASSERT_EQ(blocks.size(), 4u);
  for (size_t i = 0; i < blocks.size(); ++i) {
    EXPECT_EQ(u32(blocks[i], 4) & 0x3, 0x3u) << i;
    EXPECT_DOUBLE_EQ(positionOf(blocks[i]), 12.5 + double(i * 1024) / 48000.0) << i;
  }
  EXPECT_DOUBLE_EQ(s.songPosition.load(), 12.5);
  // Stopped with a valid position: every block carries the position as it stands.
  std::string stopped;
  appendIngestTransport(stopped, kIngestPositionValid, 30.0);
  appendIngestSound(stopped, frames.data(), 2048);
  a->send(stopped);
  now += 1000;
  pass();
  blocks = l->binaries();
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(u32(blocks[1], 4) & 0x3, 0x2u);
  EXPECT_DOUBLE_EQ(positionOf(blocks[1]), 30.0);
  // Without the valid bit, the model's song position is -1.
  std::string bare;
  appendIngestTransport(bare, 0, 0.0);
  a->send(bare);
  pass();
  EXPECT_EQ(s.songPosition.load(), -1.0);
}

// The payloads of the IngestCamera messages in a server-to-client byte stream.
std::vector<std::string> camerasIn(const std::string& stream) {
  std::vector<std::string> out;
  size_t at = 0;
  while (stream.size() - at >= 12) {
    uint32_t len = u32(stream, at + 8);
    if (stream.size() - at - 12 < len) break;
    if (u32(stream, at) == IngestCamera) out.push_back(stream.substr(at + 12, len));
    at += 12 + len;
  }
  return out;
}

std::string picture(uint8_t flags, size_t bytes) {
  std::string f(8, '\0');
  f[0] = char(flags);
  return f + std::string(bytes, 'p');
}

// A viewer that does not keep up has its budget cut by 30% a second (not below 256000);
// one that keeps up while over budget has it raised by a quarter (up to 1572864).
TEST_F(DeliveryTest, PictureBudgetShrinksWhenCongestedAndGrowsWhenKeepingUp) {
  s.setChannelShared(0, true);
  auto v = join("/ws3/screen?v=a&h=1");
  pass();
  v->frames();
  auto* c = conn(*v);
  ASSERT_EQ(c->pictures.budget, 409600u);
  // Congested: more than 98304 bytes wait (held unsent here).
  c->output.append(100000, '\0');
  c->holdUntil = now + 100000;
  uint64_t expect[] = {409600 * 7 / 10, 256000, 256000};
  for (uint64_t budget : expect) {
    s.sendScreen(picture(0x5, 100), true);
    pass();
    now += 1001;
    s.sendScreen(picture(0x5, 100), true);
    pass();
    EXPECT_EQ(conn(*v)->pictures.budget, budget);
  }
  c = conn(*v);
  c->output.clear();
  c->sent = 0;
  c->holdUntil = 0;
  pass();
  v->frames();
  // Keeping up: the first key of a window is sent whatever its size, the next frame
  // would go over budget while almost nothing waits.
  auto window = [&](size_t first, size_t second) {
    now += 1001;
    s.sendScreen(picture(0x5, first), true);
    pass();
    for (int i = 0; i < 40 && conn(*v)->unsent() > 0; ++i) {
      pass();
      v->frames();
    }
    s.sendScreen(picture(0x4, second), false);
    pass();
    v->frames();
  };
  window(250000, 100000);
  window(100, 100);  // the new window applies the growth
  EXPECT_EQ(conn(*v)->pictures.budget, 256000u * 5 / 4);
  for (int i = 0; i < 12; ++i) window(1600000, 100);
  EXPECT_EQ(conn(*v)->pictures.budget, 1572864u) << "the ceiling";
}

// Sound goes first: while the same viewer's sound connection has more than 49152 bytes
// waiting, its pictures pause (a key at most every 500 ms); another viewer's go on.
TEST_F(DeliveryTest, PicturesPauseWhileTheSameViewersSoundBacksUp) {
  s.setChannelShared(0, true);
  auto sound = join("/ws3?v=a");
  auto screen = join("/ws3/screen?v=a&h=1");
  auto otherScreen = join("/ws3/screen?v=b&h=1");
  pass();
  for (Peer* p : {sound.get(), screen.get(), otherScreen.get()}) p->frames();
  auto count = [](Peer& p) { return p.binaries().size(); };
  s.sendScreen(picture(0x5, 100), true);
  pass();
  EXPECT_EQ(count(*screen), 1u);
  EXPECT_EQ(count(*otherScreen), 1u);

  auto* c = conn(*sound);
  c->output.append(49153, '\0');
  c->holdUntil = now + 100000;
  now += 100;
  s.sendScreen(picture(0x4, 100), false);
  s.sendScreen(picture(0x5, 100), true);  // a key within 500 ms of the last frame
  pass();
  EXPECT_EQ(count(*screen), 0u) << "paused";
  EXPECT_EQ(count(*otherScreen), 2u) << "the other viewer goes on";
  now += 500;
  s.sendScreen(picture(0x5, 100), true);
  s.sendScreen(picture(0x4, 100), false);
  pass();
  EXPECT_EQ(count(*screen), 1u) << "one key after 500 ms, no deltas";

  c = conn(*sound);
  c->output.clear();
  c->sent = 0;
  c->holdUntil = 0;
  now += 10;
  s.sendScreen(picture(0x5, 100), true);
  s.sendScreen(picture(0x4, 100), false);
  pass();
  EXPECT_EQ(count(*screen), 2u) << "resumes once the sound drained";
}

// A listener's camera picture and its off form reach ingest clients that announced
// version 1 or more; a picture (not the off form) skips a client with 300000 bytes waiting.
TEST_F(DeliveryTest, CameraPicturesAndOffFormReachIngestClients) {
  s.events().onListenerVideo = [](int32_t, std::string, std::string) {};
  auto v1 = ingest(this, s, 1);
  auto v0 = ingest(this, s, 0);
  auto busy = ingest(this, s, 3);
  auto owner = listener();
  owner->text("{\"type\":\"name\",\"name\":\"Ann\"}");
  pass();
  for (IngestPeer* p : {v1.get(), v0.get(), busy.get()}) p->messages();
  auto cameras = [](IngestPeer& p) {
    std::vector<std::pair<uint32_t, std::string>> out;
    for (auto& [type, arg, payload] : p.messages()) {
      if (type == IngestCamera) out.emplace_back(arg, payload);
    }
    return out;
  };
  auto* b = conn(*busy);
  b->output.append(300001, '\0');
  b->holdUntil = now + 100000;
  // The smallest picture the size check takes: SOI, then a frame header of 8 x 8.
  std::string jpeg("\xFF\xD8\xFF\xC0\x00\x0B\x08\x00\x08\x00\x08\x01\x01\x11\x00\xFF\xD9", 17);
  owner->binary("VIDE" + jpeg);
  pass();
  auto got = cameras(*v1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, uint32_t(owner->id));
  EXPECT_EQ(got[0].second, "Ann\n" + jpeg);
  EXPECT_TRUE(cameras(*v0).empty()) << "version 0 gets no cameras";
  EXPECT_TRUE(camerasIn(conn(*busy)->output.substr(300001)).empty()) << "the picture skips a client that is behind";

  ::close(owner->fd);  // leaving with the camera on sends the off form
  owner->fd = -1;
  now += 100;
  pass(2);
  got = cameras(*v1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].second, "Ann\n");
  auto offs = camerasIn(conn(*busy)->output.substr(300001));
  ASSERT_EQ(offs.size(), 1u) << "the off form goes even to one that is behind";
  EXPECT_EQ(offs[0], "Ann\n");
}

}  // namespace
