// Talkback against the private sound server: the microphone from a pipe source, the
// headset rule, the test microphone, the voice mix played on a null sink and recorded
// back, and the device lists.
#include "PulseFixture.h"
#include "PulseStream.h"
#include "StreamStatus.h"
#include "Talkback.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <mutex>

namespace {

// Amplitude of one frequency in a signal (single-bin DFT).
double amplitude(const std::vector<float>& x, double hz, double rate) {
  // Correlating with both a cosine and a sine makes the result independent of phase, and 2 / N
  // scales it to the peak value, so a sine of 0.25 reads as 0.25. The reading is exact when the
  // signal holds whole cycles of hz; otherwise a little leaks in. An empty signal gives NaN.
  double re = 0, im = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    double a = 2 * M_PI * hz * double(i) / rate;
    re += x[i] * std::cos(a);
    im -= x[i] * std::sin(a);
  }
  return 2 * std::sqrt(re * re + im * im) / double(x.size());
}

// For a sine of amplitude A this is A / sqrt(2). An empty signal gives NaN, which fails every
// comparison.
double rms(const std::vector<float>& x) {
  double s = 0;
  for (float v : x) s += double(v) * v;
  return std::sqrt(s / double(x.size()));
}

// Records a sink's monitor into memory.
class Recorder {
 public:
  // The callback keeps `this`, so a Recorder has to stay where it was built; its mutex already
  // rules out copies. A block of 480 frames is 10 ms at 48 kHz.
  Recorder(const std::string& monitor, uint32_t channels) {
    rv::PulseStream::Options o;
    o.device = monitor;
    o.rate = 48000;
    o.channels = channels;
    o.blockFrames = 480;
    // n counts frames, not floats: with 4 channels, 480 frames append 1920 interleaved values.
    o.onRecord = [this](const float* f, size_t n, uint32_t ch) {
      std::lock_guard<std::mutex> lock(m_);
      data_.insert(data_.end(), f, f + n * ch);
    };
    stream_ = rv::PulseStream::open(rv::Pulse::shared(), std::move(o));
  }
  bool ok() const { return stream_ != nullptr; }
  // An idle null sink renders in blocks of up to 2 s; once its monitor delivers, it
  // follows our short fragments.
  bool flowing() {
    bool ok = eventually([this] {
      std::lock_guard<std::mutex> lock(m_);
      return !data_.empty();
    });
    // What arrived while waiting is thrown away, so the test's own take() holds only what was
    // recorded after this point.
    take();
    return ok;
  }
  std::vector<float> take() {
    std::lock_guard<std::mutex> lock(m_);
    // Emptying and returning happen under one lock, so a block that arrives meanwhile lands in the
    // next take() and is not lost.
    return std::exchange(data_, {});
  }

 private:
  std::mutex m_;
  std::vector<float> data_;
  // Declared last, so it is destroyed first: the stream goes while the mutex and the vector its
  // callback uses still exist.
  std::unique_ptr<rv::PulseStream> stream_;
};

// The default source belongs to the sound server and outlives a Talkback, so it is remembered
// before each test and put back afterwards. The test microphone's variable is cleared up front
// too, because a failed ASSERT leaves a test before its own cleanup.
class TalkbackTest : public PulseFixture {
 protected:
  void SetUp() override {
    PulseFixture::SetUp();
    ::unsetenv("RUVOSTREAM_FAKEMIC");
    defaultSource_ = pulse().serverInfo()->defaultSource;
  }
  void TearDown() override {
    setDefaultSource(defaultSource_);
    PulseFixture::TearDown();
  }
  static void setDefaultSource(const std::string& name) {
    // The name goes through the shell unquoted, so it must be one word without shell characters.
    EXPECT_EQ(std::system(("pactl set-default-source " + name).c_str()), 0);
  }
  std::string defaultSource_;
};

TEST_F(TalkbackTest, TheMicrophoneFollowsSwitchAndGateAndDeliversOnlyFreshSamples) {
  PipeSource mic = pipeSource("rvmic", 1, 48000, "device.description=Headset");
  Talkback talk;
  talk.setDevice(mic.name + "|in=1");
  // Switch and gate both have to be open for a live microphone. With only the switch on, micOn()
  // is true and micLive() false.
  talk.setGate(false);
  talk.setMicOn(true);
  talk.settle();
  EXPECT_TRUE(talk.micOn());
  EXPECT_FALSE(talk.micLive());  // gate closed
  talk.setGate(true);
  talk.settle();
  ASSERT_TRUE(talk.micLive());

  std::vector<float> block(480);
  // A step of 0.1 rad puts some sample within 0.05 rad of the crest, at 0.499 or more, so the peak
  // check below can be as tight as 0.01.
  for (size_t i = 0; i < block.size(); ++i) block[i] = 0.5f * float(std::sin(double(i) * 0.1));
  ASSERT_EQ(::write(mic.fd, block.data(), block.size() * 4), ssize_t(block.size() * 4));
  ASSERT_TRUE(eventually([&] { return talk.micAvailable() >= 480; }));
  std::vector<float> got(480);
  talk.micRead(got.data(), 480);
  // Exact equality works because source and reader share one rate and one channel; resampling or a
  // gain on the way would change the floats.
  EXPECT_EQ(got, block);
  EXPECT_NEAR(talk.takeMicPeak(), 0.5f, 0.01f);
  // Taking the peak resets it, so a second take with no read in between gives 0.
  EXPECT_EQ(talk.takeMicPeak(), 0.0f);

  // Waiting samples are dropped by a restart; the reader's count is moved by the reader.
  ASSERT_EQ(::write(mic.fd, block.data(), block.size() * 4), ssize_t(block.size() * 4));
  // The samples must be seen waiting before the restart, or the count of 0 afterwards would prove
  // nothing.
  ASSERT_TRUE(eventually([&] { return talk.micAvailable() >= 480; }));
  talk.setRate(44100);
  talk.settle();
  EXPECT_TRUE(talk.micLive());
  EXPECT_EQ(talk.micAvailable(), 0u);

  talk.setMicOn(false);
  talk.settle();
  EXPECT_FALSE(talk.micLive());
  ::close(mic.fd);
}

TEST_F(TalkbackTest, AHeadsetDefaultGivesWayToTheBuiltInMicrophone) {
  PipeSource headset = pipeSource("rvheadset", 1, 48000, "device.bus=bluetooth device.description=Headset");
  PipeSource builtIn = pipeSource("rvbuiltin", 1, 48000, "device.bus=pci device.description=Internal");
  setDefaultSource(headset.name);
  EXPECT_EQ(Talkback::builtInMicIfHeadsetDefault(), builtIn.name);
  setDefaultSource(builtIn.name);
  // An empty answer means the default is no headset and needs no replacement.
  EXPECT_EQ(Talkback::builtInMicIfHeadsetDefault(), "");

  // With the headset as default and no choice made, the built-in one is recorded.
  setDefaultSource(headset.name);
  Talkback talk;
  talk.setMicOn(true);
  talk.settle();
  ASSERT_TRUE(talk.micLive());
  std::vector<float> block(480, 0.25f);
  // Only the built-in pipe is fed, so 480 waiting samples cannot have come from the headset.
  ASSERT_EQ(::write(builtIn.fd, block.data(), block.size() * 4), ssize_t(block.size() * 4));
  EXPECT_TRUE(eventually([&] { return talk.micAvailable() >= 480; }));
  ::close(headset.fd);
  ::close(builtIn.fd);
}

TEST_F(TalkbackTest, TheTestMicrophoneBeeps330HzForAThirdOfEachSecond) {
  ::setenv("RUVOSTREAM_FAKEMIC", "1", 1);
  Talkback talk;
  talk.setMicOn(true);
  talk.settle();
  ASSERT_TRUE(talk.micLive());
  std::vector<float> all;
  ASSERT_TRUE(eventually([&] {
    // n may be 0 on a round; the empty chunk adds nothing and eventually() asks again.
    uint32_t n = talk.micAvailable();
    std::vector<float> chunk(n);
    talk.micRead(chunk.data(), n);
    all.insert(all.end(), chunk.begin(), chunk.end());
    return all.size() >= 48000;
  }));
  // The last chunk may overshoot. Exactly one second keeps the sounding share a share of one whole
  // period.
  all.resize(48000);
  size_t sounding = 0;
  // Samples near a zero crossing fall under the threshold even while the tone sounds: at 0.25 that
  // is about 2.5 %, so 0.3 s of tone counts as roughly 0.292, inside the tolerance of 0.03.
  for (float v : all) sounding += std::fabs(v) > 0.01f;
  EXPECT_NEAR(double(sounding) / 48000.0, 0.3, 0.03);
  // The stream has to begin with the beep. At 0.3 s it lasts 14400 samples, so 14000 stay inside
  // it.
  std::vector<float> beep(all.begin(), all.begin() + 14000);
  EXPECT_NEAR(amplitude(beep, 330, 48000), 0.25, 0.01);
  talk.setMicOn(false);
  talk.settle();
  ::unsetenv("RUVOSTREAM_FAKEMIC");
}

TEST_F(TalkbackTest, TwoListenersAtDifferentRatesPlayCleanlyTogether) {
  load("module-null-sink", "sink_name=" + U("rvvoices") + " channels=1 rate=48000");
  Recorder rec(U("rvvoices") + ".monitor", 1);
  ASSERT_TRUE(rec.ok());
  ASSERT_TRUE(rec.flowing());
  Talkback talk;
  talk.setOutputDevice(U("rvvoices"));
  // 20 ms blocks: one listener at 44.1 kHz (500 Hz), one at 48 kHz (1500 Hz). Each block
  // goes out once the output has played to within 150 ms of it, as a steady network
  // would deliver them, however the test's own thread is scheduled.
  const int blocks = 75;
  std::vector<int16_t> a(882), b(960);
  for (int k = 0; k < blocks; ++k) {
    // Where block k is due to play, in 48 kHz frames: a lead of 2880 (60 ms) plus 960 (20 ms) for
    // each earlier block. From position 0, blocks 0 to 4 go out at once (6720 is under 7200);
    // block 5, at 7680, waits until the position passes 480.
    uint64_t ahead = 2880 + uint64_t(k) * 960;
    ASSERT_TRUE(eventually([&] { return ahead < talk.playPosition() + 7200 || k == 0; }));
    // The phase counts from the start of the whole stream, not of the block, so neighbouring
    // blocks join without a step that would be heard as a click.
    for (size_t i = 0; i < a.size(); ++i)
      a[i] = int16_t(8192 * std::sin(2 * M_PI * 500 * double(k * 882 + int(i)) / 44100.0));
    for (size_t i = 0; i < b.size(); ++i)
      b[i] = int16_t(8192 * std::sin(2 * M_PI * 1500 * double(k * 960 + int(i)) / 48000.0));
    talk.clientVoice(7, a.data(), uint32_t(a.size()), 44100);
    talk.clientVoice(9, b.data(), uint32_t(b.size()), 48000);
    EXPECT_TRUE(talk.clientTalking());
  }
  // The peak is that of a listener's own samples, 8192 / 32768 = 0.25, not of the two voices added
  // together.
  EXPECT_NEAR(talk.takeClientPeak(), 0.25f, 0.001f);
  // The last block may start up to 150 ms ahead and lasts 20 ms, so this gives it time to play and
  // be recorded.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::vector<float> got = rec.take();
  // The loudest stretch of 0.5 s is the mix in full flow.
  size_t start = 0;
  for (size_t i = 0; i < got.size(); ++i)
    if (std::fabs(got[i]) > 0.05f) {
      start = i;
      break;
    }
  // 75 blocks make 1.5 s, or 72000 samples. The slice skips 12000 after the onset and takes 24000,
  // and this check keeps it inside the recording. Half a second holds 250 cycles of 500 Hz and 750
  // of 1500 Hz, so neither tone leaks into the other's reading.
  ASSERT_GT(got.size(), start + 24000 + 12000);
  std::vector<float> mid(got.begin() + long(start + 12000), got.begin() + long(start + 36000));
  EXPECT_NEAR(amplitude(mid, 500, 48000), 0.25, 0.01);
  EXPECT_NEAR(amplitude(mid, 1500, 48000), 0.25, 0.01);
  // Nothing else: no gaps, clicks or doubled blocks (two pure sines of 0.25 have an
  // RMS of 0.25).
  EXPECT_NEAR(rms(mid), 0.25, 0.005);
}

TEST_F(TalkbackTest, AChosenOutputChannelPairCarriesTheMix) {
  load("module-null-sink", "sink_name=" + U("rvquad") + " channels=4 rate=48000");
  Recorder rec(U("rvquad") + ".monitor", 4);
  ASSERT_TRUE(rec.ok());
  ASSERT_TRUE(rec.flowing());
  Talkback talk;
  // The channel in the setting counts from 1: out=3 means the third and fourth channels, indexes 2
  // and 3 below.
  talk.setOutputDevice(U("rvquad") + "|out=3");
  std::vector<int16_t> v(960, 16384);
  // Each wake-up time is computed from the first one, so late wake-ups do not add up and the 25
  // blocks keep a steady 20 ms pace.
  auto due = std::chrono::steady_clock::now();
  for (int k = 0; k < 25; ++k) {
    talk.clientVoice(1, v.data(), 960, 48000);
    due += std::chrono::milliseconds(20);
    std::this_thread::sleep_until(due);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::vector<float> got = rec.take();
  float peak[4] = {};
  // Samples are interleaved by four; the i + 3 bound leaves out an incomplete last frame.
  for (size_t i = 0; i + 3 < got.size(); i += 4)
    for (int c = 0; c < 4; ++c) peak[c] = std::max(peak[c], std::fabs(got[i + size_t(c)]));
  EXPECT_LT(peak[0], 0.01f);
  EXPECT_LT(peak[1], 0.01f);
  EXPECT_NEAR(peak[2], 0.5f, 0.01f);
  EXPECT_NEAR(peak[3], 0.5f, 0.01f);
}

TEST_F(TalkbackTest, DeviceListsAndChannelCounts) {
  for (int ch = 1; ch <= 4; ++ch) {
    load("module-null-sink", "sink_name=" + U("rvch" + std::to_string(ch)) + " channels=" + std::to_string(ch) +
                                 " sink_properties=device.description=Ch" + std::to_string(ch));
  }
  PipeSource mic = pipeSource("rvlistmic", 2, 48000, "device.description=Desk");
  for (int ch = 1; ch <= 4; ++ch) {
    EXPECT_EQ(Talkback::outputCount(U("rvch" + std::to_string(ch))), ch);
    // A monitor can be asked for its channels by name although the microphone list below leaves
    // monitors out.
    EXPECT_EQ(Talkback::inputNames(U("rvch" + std::to_string(ch)) + ".monitor").size(), size_t(ch));
  }
  EXPECT_EQ(Talkback::outputCount("nothing"), 0);
  EXPECT_TRUE(Talkback::inputNames("nothing").empty());
  EXPECT_EQ(Talkback::inputNames(mic.name), (std::vector<std::string>{"Front Left", "Front Right"}));

  Talkback talk;
  talk.setDevice(mic.name + "|in=2");
  talk.setOutputDevice(U("rvch4") + "|out=1");
  // This answer is discarded; the lists that are checked are read after settle().
  talk.micListBlob();
  talk.settle();
  std::vector<StreamStatus::Mic> mics, outs;
  std::string micNow, outNow;
  StreamStatus::parseDevices(talk.micListBlob(), mics, micNow);
  StreamStatus::parseDevices(talk.outListBlob(), outs, outNow);
  // The current choice keeps its channel suffix, while the listed ids are bare device names.
  EXPECT_EQ(micNow, mic.name + "|in=2");
  EXPECT_EQ(outNow, U("rvch4") + "|out=1");
  auto has = [](const std::vector<StreamStatus::Mic>& l, const std::string& id, const std::string& name) {
    for (const auto& m : l)
      if (m.id == id && m.name == name) return true;
    return false;
  };
  EXPECT_TRUE(has(mics, mic.name, "Desk"));
  EXPECT_TRUE(has(outs, U("rvch3"), "Ch3"));
  for (const auto& m : mics) EXPECT_EQ(m.id.find(".monitor"), std::string::npos);
  ::close(mic.fd);
}

// Cursor and play position count in the listener's own rate, so the limits scale with it: 20, 60
// and 400 ms are 960, 2880 and 19200 samples at 48000, and 20 and 60 ms are 441 and 1323 at 22050.
// Both limits are inclusive: exactly 20 or 400 ms ahead is kept.
TEST(TalkbackVoices, ACursorUnder20msOrOver400msAheadGoesTo60msAhead) {
  const uint64_t play = 100000;
  struct Case {
    uint64_t cursor, rate, expect;
  } cases[] = {
      {0, 48000, play + 2880},             // a new listener
      {play + 959, 48000, play + 2880},    // under 20 ms ahead
      {play + 960, 48000, play + 960},     // 20 ms: kept
      {play + 19200, 48000, play + 19200}, // 400 ms: kept
      {play + 19201, 48000, play + 2880},  // over 400 ms
      {play - 5000, 48000, play + 2880},   // behind what plays
      {play + 440, 22050, play + 1323},    // 441 = 20 ms at 22050
      {play + 441, 22050, play + 441},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Talkback::voiceCursor(c.cursor, play, c.rate), c.expect) << c.cursor - play << " at " << c.rate;
  }
}

// Only the last suffix is split off, so a device name may itself contain one. Channel 0 means none
// was chosen, and a marker without a number stays part of the name.
TEST(TalkbackSettings, SplitMicAndOutput) {
  struct Case {
    std::string setting;
    bool out;
    std::string uid;
    int channel;
  } cases[] = {
      {"dev|in=2", false, "dev", 2},    {"dev|in=0", false, "dev", 0},
      {"dev", false, "dev", 0},         {"a|in=1|in=3", false, "a|in=1", 3},
      {"dev|out=3", true, "dev", 3},    {"dev", true, "dev", 0},
      {"|out", true, "|out", 0},        {"", false, "", 0},
  };
  for (const Case& c : cases) {
    std::string uid;
    // No case expects -1, so a split that leaves the channel unset fails.
    int ch = -1;
    if (c.out) {
      Talkback::splitOut(c.setting, uid, ch);
    } else {
      Talkback::splitMic(c.setting, uid, ch);
    }
    EXPECT_EQ(uid, c.uid) << c.setting;
    EXPECT_EQ(ch, c.channel) << c.setting;
  }
}

}  // namespace
