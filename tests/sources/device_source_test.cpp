// DeviceSource against the private sound server and a scripted ingest server: the test
// tone, device inputs with channel choice, resampling, and another app's capture.
#include "DeviceSource.h"
#include "FakeAppSoundRouting.h"
#include "FakeIngestServer.h"
#include "PulseFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

namespace {

using Msgs = std::vector<ClientMsg>;

// A scripted ingest server on 9419 plus a port offset that this process exports.
std::unique_ptr<FakeIngestServer> ingestServer() {
  // Seeded with the pid, so test processes running in parallel try different ports. The offsets
  // run from 20000 to 49999, which gives ports 29419 to 59418.
  std::mt19937 rng(uint32_t(::getpid()));
  for (int tries = 0; tries < 50; ++tries) {
    int offset = 20000 + int(rng() % 30000);
    auto s = std::make_unique<FakeIngestServer>(9419 + offset);
    // The port is taken: try the next offset. The variable is exported only once a server really
    // listens on the port.
    if (!s->ok()) continue;
    ::setenv("RUVOSTREAM_PORT_OFFSET", std::to_string(offset).c_str(), 1);
    return s;
  }
  // After 50 taken ports the caller gets null, which the fixtures turn into a failed SetUp.
  return nullptr;
}

// Interleaved stereo frames of every IngestSound so far.
std::vector<float> soundOf(const Msgs& m) {
  std::vector<float> out;
  for (const ClientMsg& x : m) {
    if (x.type != IngestSound) continue;
    size_t at = out.size();
    // The payload is raw 4-byte floats: 1024 stereo frames are 8192 bytes and add 2048 values.
    // They are copied with memcpy because bytes in a string need not be aligned for float.
    out.resize(at + x.payload.size() / 4);
    std::memcpy(out.data() + at, x.payload.data(), x.payload.size());
  }
  return out;
}

// For the non-blocking FIFO of a PipeSource: a full pipe answers EAGAIN, and the loop then waits
// up to 3 s for room. A partial write just moves the pointer on, so the samples arrive complete
// and in order.
bool writeAll(int fd, const std::vector<float>& samples) {
  const char* p = reinterpret_cast<const char*>(samples.data());
  size_t left = samples.size() * 4;
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EAGAIN) {
      pollfd w{fd, POLLOUT, 0};
      if (::poll(&w, 1, 3000) <= 0) return false;
      continue;
    }
    if (n <= 0) return false;
    p += n;
    left -= size_t(n);
  }
  return true;
}

// Counts by the frame number in each message's arg, not by payload size, so it needs no copy of
// the sound and is cheap enough for a predicate that runs after every read.
size_t framesOf(const Msgs& m) {
  size_t n = 0;
  for (const ClientMsg& x : m)
    if (x.type == IngestSound) n += x.arg;
  return n;
}

// Frequency of one channel by rising zero crossings, and its peak.
double pitch(const std::vector<float>& frames, int channel, double rate, float* peak = nullptr) {
  int crossings = 0;
  size_t first = 0, last = 0;
  float p = 0;
  // Each frame is compared with the one before it, so the scan starts at 1 and frame 0 does not
  // count towards the peak.
  for (size_t i = 1; i < frames.size() / 2; ++i) {
    float a = frames[(i - 1) * 2 + channel], b = frames[i * 2 + channel];
    p = std::max(p, std::fabs(b));
    if (a < 0 && b >= 0) {
      if (crossings == 0) first = i;
      last = i;
      ++crossings;
    }
  }
  if (peak) *peak = p;
  // One crossing marks no whole period, so silence or a constant signal gives 0.
  if (crossings < 2) return 0;
  // n crossings enclose n - 1 periods. Crossings at frames 100, 200 and 300 at 48000 Hz give 2 *
  // 48000 / 200 = 480 Hz. Measuring from first to last crossing keeps the cut-off periods at both
  // ends out of the result.
  return (crossings - 1) * rate / double(last - first);
}

TEST(DeviceSourceChannels, PickTheRequestedPairOrTheOnlyChannel) {
  struct Case {
    // The requested channel counts from 1 and the results from 0, so asking for channel 3 of 8
    // gives the pair 2 and 3.
    uint32_t count;
    int first;
    uint32_t left, right;
  } cases[] = {
      {1, 1, 0, 0},  // mono device: the same signal on both sides
      {2, 2, 1, 1},  // the last channel has no partner
      {8, 3, 2, 3},
      {8, 1, 0, 1},  // no assignment: the first two
      {4, 9, 3, 3},  // past the end: the last channel
  };
  for (const Case& c : cases) {
    // 99 is no valid result in any case, so an output that pickChannels leaves unset fails the
    // comparison.
    uint32_t l = 99, r = 99;
    DeviceSource::pickChannels(c.count, c.first, l, r);
    EXPECT_EQ(l, c.left) << c.count << "/" << c.first;
    EXPECT_EQ(r, c.right) << c.count << "/" << c.first;
  }
}

// An app matches its own identity and those that continue it after a dot. A longer name without
// the dot is another app, and an empty identity matches nothing, not even itself.
TEST(DeviceSourceApps, IdentityRule) {
  EXPECT_TRUE(DeviceSource::matchesApp("pacat", "pacat"));
  EXPECT_TRUE(DeviceSource::matchesApp("org.app.helper", "org.app"));
  EXPECT_FALSE(DeviceSource::matchesApp("pacat2", "pacat"));
  EXPECT_FALSE(DeviceSource::matchesApp("", ""));
}

class DeviceSourceTest : public PulseFixture {
 protected:
  void SetUp() override {
    PulseFixture::SetUp();
    server = ingestServer();
    ASSERT_TRUE(server);
  }
  void TearDown() override {
    // The source stops first, while the players and modules it works with still exist; the base
    // class then ends the players and unloads the modules.
    source.stop();
    PulseFixture::TearDown();
  }
  // Accepts the source's client and reads until it has sent `frames` frames.
  void collect(size_t frames, int ms = 8000) {
    // accept drops the previous client together with its messages, so it must run just once per
    // connection. Tests that accept by themselves set the flag to keep this from happening again.
    if (!accepted) {
      ASSERT_TRUE(server->accept());
      accepted = true;
    }
    // The frames are counted from the start of the connection, not from the previous call.
    ASSERT_TRUE(server->until([&](const Msgs& m) { return framesOf(m) >= frames; }, ms));
  }
  // Members are destroyed in reverse order, so the source goes before the server it is connected
  // to.
  std::unique_ptr<FakeIngestServer> server;
  DeviceSource source;
  bool accepted = false;
};

TEST_F(DeviceSourceTest, TheTestToneIs220HzAtAQuarterOnBothSidesAndPlays) {
  source.role = 2;
  ASSERT_TRUE(source.start("fake", 0));
  EXPECT_EQ(source.rate(), 48000.0);
  // 48000 frames are one second at this rate, about 220 periods of the tone, enough for the half
  // hertz of tolerance below.
  collect(48000);
  // The first three messages come in a fixed order: hello, role, rate. The role was set before the
  // start, so it is part of this opening.
  EXPECT_EQ(server->msgs[0].type, IngestHello);
  EXPECT_EQ(server->msgs[1].type, IngestRole);
  EXPECT_EQ(server->msgs[1].arg, 2u);
  EXPECT_EQ(server->msgs[2].type, IngestRate);
  EXPECT_EQ(server->msgs[2].arg, 48000u);
  std::vector<float> s = soundOf(server->msgs);
  float peak = 0;
  EXPECT_NEAR(pitch(s, 0, 48000, &peak), 220.0, 0.5);
  EXPECT_NEAR(peak, 0.25f, 0.001f);
  EXPECT_NEAR(pitch(s, 1, 48000), 220.0, 0.5);
  auto t = FakeIngestServer::only(server->msgs, IngestTransport);
  ASSERT_FALSE(t.empty());
  EXPECT_EQ(t.back().arg, kIngestPlaying);
  EXPECT_EQ(source.client()->appBundleId.load(), nullptr);
}

TEST_F(DeviceSourceTest, ADeviceInputDeliversTheChosenChannels) {
  struct Case {
    int channels;
    int first;
    float left, right;
  } cases[] = {{4, 3, 0.3f, 0.4f}, {1, 1, 0.1f, 0.1f}, {2, 2, 0.2f, 0.2f}, {4, 1, 0.1f, 0.2f}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.channels) + "/" + std::to_string(c.first));
    // The counter gives each round a name of its own, because the earlier sources stay loaded
    // until TearDown.
    PipeSource in = pipeSource("rvin" + std::to_string(n++), c.channels, 48000);
    ASSERT_EQ(DeviceSource::inputChannels(in.name).size(), size_t(c.channels));
    ASSERT_TRUE(source.start(in.name, c.first));
    if (accepted) server->dropClient();
    ASSERT_TRUE(server->accept());
    accepted = true;
    // Channel k carries the constant 0.1 * k.
    std::vector<float> block(size_t(4800) * c.channels);
    // Each channel has its own constant level, so the level that arrives tells which channel was
    // picked: in {4, 3} the left side must read 0.3 and the right side 0.4.
    for (size_t i = 0; i < block.size(); ++i) block[i] = 0.1f * float(i % c.channels + 1);
    // Five blocks are half a second of input, while the check below waits for only a tenth of a
    // second.
    for (int k = 0; k < 5; ++k) ASSERT_TRUE(writeAll(in.fd, block));
    collect(4800);
    std::vector<float> s = soundOf(server->msgs);
    ASSERT_GE(s.size(), 2u);
    // Only the newest frame is compared, so the test asks nothing of what was sent before the
    // written samples came through.
    EXPECT_FLOAT_EQ(s[s.size() - 2], c.left);
    EXPECT_FLOAT_EQ(s.back(), c.right);
    source.stop();
    ::close(in.fd);
  }
}

TEST_F(DeviceSourceTest, AResampledStreamStaysContinuousAcrossBlocks) {
  PipeSource in = pipeSource("rvin441", 2, 44100);
  // Set before the start, so the rate announced to the server is already the output's 48000 and
  // not the device's 44100.
  source.outRate.store(48000.0);
  ASSERT_TRUE(source.start(in.name, 1));
  ASSERT_TRUE(server->accept());
  accepted = true;
  ASSERT_TRUE(server->until([](const Msgs& m) { return FakeIngestServer::count(m, IngestRate) > 0; }));
  EXPECT_EQ(FakeIngestServer::only(server->msgs, IngestRate)[0].arg, 48000u);
  // 100 blocks of 441 frames of a 1 kHz sine, fed the way the capture thread would
  // (nothing is written into the pipe, so this thread is the only producer).
  std::vector<float> l(441), r(441);
  for (int b = 0; b < 100; ++b) {
    for (int i = 0; i < 441; ++i) {
      // Time runs on from block to block, so the input has no break of its own and a jump in the
      // output can only come from the resampling or the transport.
      double t = double(b * 441 + i) / 44100.0;
      l[size_t(i)] = r[size_t(i)] = float(0.5 * std::sin(2 * M_PI * 1000 * t));
    }
    // The ring holds 0.68 s: wait for the client to drain it rather than drop blocks.
    std::shared_ptr<StreamClient> c = source.client();
    // 16384 frames are 0.34 s at 48 kHz, about half the ring. A block adds some 480 frames, so
    // there is ample room for it when the wait ends.
    ASSERT_TRUE(eventually([&] { return c->framesWritten() - c->framesSent() < 16384; }));
    source.feed(l.data(), r.data(), 441);
  }
  // 100 blocks of 441 frames are one second, which becomes 48000 frames at the output rate. The
  // wait asks for slightly fewer because interpolation may hold back a frame at the end; the check
  // after it allows 2.
  collect(47990);
  size_t got = framesOf(server->msgs);
  EXPECT_NEAR(double(got), 48000.0, 2.0);
  std::vector<float> s = soundOf(server->msgs);
  // Linear interpolation of a 1 kHz sine at 44.1 kHz stays within 0.2 % of full scale.
  double worst = 0;
  // Output frame k is compared with the ideal sine at k / 48000 s. A single frame lost or doubled
  // at a block edge would shift all that follow by 0.13 rad, an error of up to 0.065, far above
  // the limit of 0.002. Linear interpolation alone stays near 0.0013.
  for (size_t k = 1; k < got; ++k) {
    double t = double(k) / 48000.0;
    worst = std::max(worst, std::fabs(s[k * 2] - 0.5 * std::sin(2 * M_PI * 1000 * t)));
  }
  EXPECT_LT(worst, 0.002);
  ::close(in.fd);
}

TEST_F(DeviceSourceTest, PlayingFollowsTheQuietCount) {
  PipeSource in = pipeSource("rvinq", 2, 48000);
  ASSERT_TRUE(source.start(in.name, 1));
  ASSERT_TRUE(server->accept());
  accepted = true;
  // One level on each side of what counts as playing. A block of 480 frames is 10 ms at 48 kHz,
  // and nothing is written into the pipe, so the quiet time is exactly what this thread feeds.
  std::vector<float> quiet(480, 0.0005f), loud(480, 0.01f);
  auto lastFlags = [&] {
    uint32_t flags = 99;
    // The predicate never holds, so this reads whatever arrives during 30 ms. A result of 99 means
    // that no transport message has come at all.
    server->until([](const Msgs&) { return false; }, 30);
    auto t = FakeIngestServer::only(server->msgs, IngestTransport);
    if (!t.empty()) flags = t.back().arg;
    return flags;
  };
  source.feed(quiet.data(), quiet.data(), 480);
  EXPECT_EQ(lastFlags(), 0u);  // after a start the quiet count begins high
  source.feed(loud.data(), loud.data(), 480);
  EXPECT_EQ(lastFlags(), kIngestPlaying);
  // The loud block before has set the quiet count back, so these 59 blocks are 590 ms of quiet.
  for (int i = 0; i < 59; ++i) source.feed(quiet.data(), quiet.data(), 480);
  EXPECT_EQ(lastFlags(), kIngestPlaying);  // 59 x 10 ms: still under 0.6 s
  // The 60th block reaches 600 ms and the 61st passes it, so the result does not depend on whether
  // the limit itself still counts as playing.
  source.feed(quiet.data(), quiet.data(), 480);
  source.feed(quiet.data(), quiet.data(), 480);
  EXPECT_EQ(lastFlags(), 0u);
  ::close(in.fd);
}

TEST_F(DeviceSourceTest, TheMonitorIsOneOutputStreamEvenWhenStartedTwice) {
  ASSERT_TRUE(source.start("fake", 0));
  source.monitorTarget.store(1.0f);
  source.startMonitor();
  source.startMonitor();
  // Counts the output streams that belong to this process; other tests may have streams on the
  // same server.
  auto mine = [&] {
    int n = 0;
    for (const rv::PulseSinkInput& in : pulse().sinkInputs()) n += in.pid == std::to_string(::getpid());
    return n;
  };
  EXPECT_EQ(mine(), 1);
  source.stop();
  // Checked without waiting: the stream has to be gone by the time stop returns.
  EXPECT_EQ(mine(), 0);
}

class AppCaptureTest : public DeviceSourceTest {
 protected:
  pid_t player(const std::string& sink, int hz = 440) {
    // 20 s of sound, so that the player is still running when the test ends.
    std::string wav = sineWav(hz, 20);
    pid_t pid = spawn({playerPath(), "--device=" + sink, wav});
    // Waits until the server lists the stream, because a capture started earlier would not find
    // the app.
    EXPECT_TRUE(eventually([&] { return streamOf(pid).has_value(); }));
    return pid;
  }
};

TEST_F(AppCaptureTest, CaptureMutedAndHeardStopRestoresTheOriginalSink) {
  pid_t pid = player("voices");
  source.hearLocally.store(false);
  ASSERT_TRUE(source.start("app:" + playerName(), 1));
  EXPECT_EQ(source.unmovedStreams(), 0);
  std::string ours = source.captureSink();
  // No waiting here: the streams that exist at the start have been moved when start returns.
  EXPECT_EQ(sinkName(streamOf(pid)->sink), ours);
  EXPECT_TRUE(source.tapMuted());
  EXPECT_FALSE(hasModuleWith("module-loopback", ours));
  EXPECT_EQ(source.tapOut(), DeviceSource::defaultOutputUID());

  collect(24000);
  std::vector<float> s = soundOf(server->msgs);
  // The last 4800 frames, 0.1 s at 48 kHz or about 44 periods, keep the beginning of the capture
  // out of the measurement. The wait for 24000 frames guarantees that there are enough.
  std::vector<float> tail(s.end() - 4800 * 2, s.end());
  float peak = 0;
  EXPECT_NEAR(pitch(tail, 0, source.rate(), &peak), 440.0, 2.0);
  EXPECT_GT(peak, 0.3f);

  // Heard locally: a loopback to the default output; muted again: no loopback.
  EXPECT_TRUE(source.setLocalMute(false));
  EXPECT_TRUE(hasModuleWith("module-loopback", ours));
  // Asking for the same state again succeeds without a second loopback; one left behind would show
  // in the check after muting.
  EXPECT_TRUE(source.setLocalMute(false));
  EXPECT_TRUE(source.setLocalMute(true));
  EXPECT_FALSE(hasModuleWith("module-loopback", ours));

  source.stop();
  EXPECT_EQ(sinkName(streamOf(pid)->sink), "voices");
  EXPECT_FALSE(hasModuleWith("module-null-sink", ours));
  EXPECT_FALSE(source.setLocalMute(true));  // no capture: nothing to switch
}

TEST_F(AppCaptureTest, HeardLocallyFromTheStartAndNewStreamsFollow) {
  player("studio");
  source.hearLocally.store(true);
  ASSERT_TRUE(source.start("app:" + playerName(), 1));
  std::string ours = source.captureSink();
  EXPECT_TRUE(hasModuleWith("module-loopback", ours));
  pid_t second = player("voices", 660);
  // The second player starts after the capture, so it is moved by a stream event on another
  // thread, and the test has to wait for it.
  EXPECT_TRUE(eventually([&] { return sinkName(streamOf(second)->sink) == ours; }));
  source.stop();
  // It returns to the sink it came from itself, not to that of the first player.
  EXPECT_EQ(sinkName(streamOf(second)->sink), "voices");
  EXPECT_FALSE(hasModuleWith("module-loopback", ours));
}

TEST_F(AppCaptureTest, TheLastDeliveryTimeStopsWhenTheAppLeavesOurSink) {
  pid_t pid = player("studio");
  source.hearLocally.store(false);
  ASSERT_TRUE(source.start("app:" + playerName(), 1));
  int64_t first = source.lastTapMs();
  EXPECT_TRUE(eventually([&] { return source.lastTapMs() > first + 50; }));
  // Moves the stream behind the source's back, as a user might in a mixer.
  ASSERT_TRUE(pulse().moveSinkInput(streamOf(pid)->index, "voices"));
  // Once the move is seen, deliveries (of silence) no longer count.
  ASSERT_TRUE(eventually([&] {
    // Two equal readings 150 ms apart mean that the time stands still. The pair is retried because
    // the move is noticed with some delay.
    int64_t a = source.lastTapMs();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    return source.lastTapMs() == a;
  }));
}

TEST_F(AppCaptureTest, ACrashesLeftoversAreRemovedAtTheNextStart) {
  // A process that has ended stands for the crashed app.
  pid_t dead = spawn({"true"});
  ::waitpid(dead, nullptr, 0);
  // Named like a capture sink of the ended process. That process has already been waited for, so
  // its pid is no longer held by a zombie.
  std::string stale = std::string(DeviceSource::kSinkPrefix) + std::to_string(dead) + "_0";
  // Loaded directly and not through load, because the next start is expected to remove the
  // modules, not TearDown.
  std::optional<uint32_t> sinkModule = pulse().loadModule("module-null-sink", "sink_name=" + stale);
  ASSERT_TRUE(sinkModule);
  std::optional<uint32_t> loopModule =
      pulse().loadModule("module-loopback", "source=" + stale + ".monitor sink=voices");
  ASSERT_TRUE(loopModule);
  pid_t pid = player("voices");
  // A parallel test's start may clean these leftovers up first; the outcome is the same.
  pulse().moveSinkInput(streamOf(pid)->index, stale);

  ASSERT_TRUE(source.start("app:" + playerName(), 1));
  // Checked while the new capture is still running: the cleaning belongs to the start, not to the
  // stop.
  EXPECT_FALSE(hasModuleWith("module-null-sink", stale));
  EXPECT_FALSE(hasModuleWith("module-loopback", stale));
  source.stop();
  // The stream went to the default output, then into our capture and back.
  EXPECT_EQ(sinkName(streamOf(pid)->sink), DeviceSource::defaultOutputUID());
}

TEST_F(AppCaptureTest, AppListsPlayingFirstWithNames) {
  pid_t pid = player("voices");
  std::vector<DeviceSource::App> apps = DeviceSource::audioApps();
  ASSERT_FALSE(apps.empty());
  // Other tests' players may be listed too; playing ones come first.
  auto it = std::find_if(apps.begin(), apps.end(), [&](const auto& a) { return a.bundle == playerName(); });
  ASSERT_NE(it, apps.end());
  EXPECT_EQ(it->name, playerName());
  EXPECT_TRUE(it->playing);
  EXPECT_TRUE(std::is_partitioned(apps.begin(), apps.end(), [](const auto& a) { return a.playing; }));
  // Only the form with "app:" names an app; the bare identity is taken for something else and is
  // not playing.
  EXPECT_TRUE(DeviceSource::appPlaying("app:" + playerName()));
  EXPECT_FALSE(DeviceSource::appPlaying(playerName()));
  EXPECT_EQ(DeviceSource::appName("app:" + playerName()), playerName());
  // An app without a stream is named by its identity, while an input that is no app has an empty
  // name.
  EXPECT_EQ(DeviceSource::appName("app:nothing.here"), "nothing.here");
  EXPECT_EQ(DeviceSource::appName("fake"), "");
  EXPECT_FALSE(source.start("app:nothing.here", 1));
  (void)pid;
}

TEST_F(AppCaptureTest, DeviceQueries) {
  load("module-null-sink", "sink_name=" + U("rvfour") + " channels=4 rate=44100");
  EXPECT_EQ(DeviceSource::inputChannels(U("rvfour") + ".monitor").size(), 4u);
  EXPECT_EQ(DeviceSource::deviceRate(U("rvfour") + ".monitor"), 44100.0);
  // Unknown devices give 0 or an empty list, and starting on one fails.
  EXPECT_EQ(DeviceSource::deviceRate("no-such-device"), 0.0);
  EXPECT_TRUE(DeviceSource::inputChannels("no-such-device").empty());
  EXPECT_TRUE(DeviceSource::isVirtual(U("rvfour")));
  EXPECT_EQ(DeviceSource::defaultOutputUID(), pulse().serverInfo()->defaultSink);
  EXPECT_FALSE(source.start("no-such-device", 1));
}

// The app-capture flow over a sound server in memory: what is asked of the server, in
// which order, and what is put back on stop or failure.
using Log = std::vector<std::string>;

// The fake's log with our capture sink's name (or the name prefix alone) written as OURS.
Log logOf(FakeAppSoundRouting& fake) {
  Log out = fake.log();
  for (std::string& line : out) {
    size_t at = line.find(DeviceSource::kSinkPrefix);
    if (at == std::string::npos) continue;
    // The name ends at the next space or at the end of the line. "record", the name and a rate
    // become "record OURS 44100", while the leftovers line has nothing after the prefix and is
    // replaced to its end.
    size_t end = line.find(' ', at);
    line.replace(at, end == std::string::npos ? std::string::npos : end - at, "OURS");
  }
  return out;
}

class AppCaptureFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server = ingestServer();
    ASSERT_TRUE(server);
    // The two streams of the app start on different sinks, so putting both back on the same one
    // would be noticed.
    fake.addStream(7, "headphones", "player");
    fake.addStream(8, "speakers", "player.helper");  // the same app by the identity rule
    fake.addStream(9, "speakers", "other");
    fake.addStream(10, "speakers", "player", std::to_string(::getpid()));  // our own stream
  }
  Log log() { return logOf(fake); }

  // Declared before the source, which holds a pointer to it: the source is destroyed first and can
  // still use the fake while it stops.
  FakeAppSoundRouting fake;
  std::unique_ptr<FakeIngestServer> server;
  DeviceSource source{&fake};
};

TEST_F(AppCaptureFlowTest, TheAppsStreamsPlayOnOurSinkUntilStopPutsThemBack) {
  source.hearLocally.store(true);
  ASSERT_TRUE(source.start("app:player", 1));
  std::string ours = source.captureSink();
  // The sink has to exist before streams can move to it. It takes the rate of the default output,
  // speakers at 44100, although stream 7 came from headphones at 48000.
  EXPECT_EQ(log(), (Log{"leftovers OURS", "sink OURS 44100", "move 7 -> OURS", "move 8 -> OURS",
                        "loopback OURS -> speakers", "record OURS 44100"}));
  EXPECT_EQ(fake.sinkOf(9), "speakers") << "another app stays";
  EXPECT_EQ(fake.sinkOf(10), "speakers") << "our own stream stays";
  EXPECT_EQ(source.unmovedStreams(), 0);
  EXPECT_EQ(source.rate(), 44100.0) << "the default output's rate";
  EXPECT_FALSE(source.tapMuted());

  // What plays on our sink reaches the ingest server.
  ASSERT_TRUE(server->accept());
  // The server's accept can return before the client has noticed its connection, so frames are
  // played only once the client says it is connected.
  ASSERT_TRUE(eventually([&] { return source.client()->connected.load(); }));
  std::vector<float> block;
  for (int i = 0; i < 1024; ++i) block.insert(block.end(), {0.25f, -0.5f});
  ASSERT_TRUE(fake.play(block));
  ASSERT_TRUE(server->until([&](const Msgs& m) { return framesOf(m) >= 1024; }));
  std::vector<float> got = soundOf(server->msgs);
  // 0.25 and -0.5 are exact in binary, so the samples can be compared for equality; a gain or a
  // resampling on the way would show.
  EXPECT_EQ(std::vector<float>(got.begin(), got.begin() + 2048), block);

  // A new stream of the app follows; another app's does not (events are handled in order).
  fake.clearLog();
  // The other app's stream is announced first. Once stream 11 has moved, the event for 12 has been
  // handled too, so its absence from the log is a real result and not a matter of timing.
  fake.addStream(12, "headphones", "other");
  fake.emit(rv::StreamEvent::New, 12);
  fake.addStream(11, "headphones", "player");
  fake.emit(rv::StreamEvent::New, 11);
  ASSERT_TRUE(eventually([&] { return fake.sinkOf(11) == ours; }));
  EXPECT_EQ(log(), (Log{"move 11 -> OURS"}));

  fake.clearLog();
  source.stop();
  // The order matters: recording ends first, each stream goes back to its own old sink, and the
  // capture sink is removed last, when nothing plays on it any more.
  EXPECT_EQ(log(), (Log{"stop recording", "move 7 -> headphones", "move 8 -> speakers", "move 11 -> headphones",
                        "remove loopback", "remove sink OURS"}));
  EXPECT_EQ(fake.watchers(), 0u);
  EXPECT_EQ(fake.modules(), 0u);
  EXPECT_FALSE(fake.play(block)) << "nothing records any more";
}

TEST_F(AppCaptureFlowTest, AFailedStartOrMoveLeavesNothingBehind) {
  // Each case arranges one obstacle and lists the requests expected at start and at stop. A failed
  // start undoes its own steps, so its stop list is empty. An unmovable stream does not fail the
  // start: it is counted, stays where it was and is not moved at stop.
  struct Case {
    const char* name;
    std::function<void(FakeAppSoundRouting&)> arrange;
    bool starts;
    int unmoved;
    Log atStart;  // after the leftovers check
    Log atStop;
    std::string firstEndsOn;  // where stream 7 plays at the end
  } cases[] = {
      {"the capture sink cannot be made", [](FakeAppSoundRouting& f) { f.failSink = true; }, false, 0, {}, {},
       "headphones"},
      {"the recording cannot start",
       [](FakeAppSoundRouting& f) { f.failRecord = true; },
       false,
       0,
       {"sink OURS 44100", "move 7 -> OURS", "move 8 -> OURS", "record OURS 44100", "move 7 -> headphones",
        "move 8 -> speakers", "remove sink OURS"},
       {},
       "headphones"},
      {"a stream cannot be moved",
       [](FakeAppSoundRouting& f) { f.unmovable = {8}; },
       true,
       1,
       {"sink OURS 44100", "move 7 -> OURS", "move 8 -> OURS", "record OURS 44100"},
       {"stop recording", "move 7 -> headphones", "remove sink OURS"},
       "headphones"},
      {"its old sink takes it back no more: the default output does",
       [](FakeAppSoundRouting& f) { f.refusing = {"headphones"}; },
       true,
       0,
       {"sink OURS 44100", "move 7 -> OURS", "move 8 -> OURS", "record OURS 44100"},
       {"stop recording", "move 7 -> headphones", "move 7 -> speakers", "move 8 -> speakers", "remove sink OURS"},
       "speakers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake and source for each case, so no log, handle or moved stream carries over from the
    // one before.
    FakeAppSoundRouting f;
    f.addStream(7, "headphones", "player");
    f.addStream(8, "speakers", "player");
    c.arrange(f);
    DeviceSource s(&f);
    // Muted, so no loopback lines appear in the expected logs.
    s.hearLocally.store(false);
    EXPECT_EQ(s.start("app:player", 1), c.starts);
    EXPECT_EQ(s.unmovedStreams(), c.unmoved);
    Log atStart = {"leftovers OURS"};
    atStart.insert(atStart.end(), c.atStart.begin(), c.atStart.end());
    EXPECT_EQ(logOf(f), atStart);
    f.clearLog();
    // Called after a failed start as well, where it must ask nothing more of the server.
    s.stop();
    EXPECT_EQ(logOf(f), c.atStop);
    EXPECT_EQ(f.modules(), 0u);
    EXPECT_EQ(f.watchers(), 0u);
    EXPECT_EQ(f.sinkOf(7), c.firstEndsOn);
    EXPECT_EQ(f.sinkOf(8), "speakers");
  }
}

TEST_F(AppCaptureFlowTest, MutingLocallyRemovesTheLoopbackAndHearingAddsItBack) {
  source.hearLocally.store(false);
  ASSERT_TRUE(source.start("app:player", 1));
  EXPECT_TRUE(source.tapMuted());
  fake.clearLog();
  EXPECT_TRUE(source.setLocalMute(false));
  // The repeated request returns true but must not reach the server, which the single line in the
  // log shows.
  EXPECT_TRUE(source.setLocalMute(false));
  EXPECT_EQ(log(), (Log{"loopback OURS -> speakers"})) << "heard once";
  fake.clearLog();
  EXPECT_TRUE(source.setLocalMute(true));
  EXPECT_EQ(log(), (Log{"remove loopback"}));
  source.stop();
  EXPECT_FALSE(source.setLocalMute(false)) << "no capture: nothing to switch";
}

}  // namespace
