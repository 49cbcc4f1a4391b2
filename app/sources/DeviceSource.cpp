/*
 * Captures sound from a device or a generated test tone and passes it as stereo blocks to a
 * streaming client; sources named "app:" are handed to startApp. start() clears the previous
 * source, sets up the client, then opens the producer, whose blocks arrive through feed(). feed()
 * copies them to the monitor ring, measures the level, updates the transport state, resamples if a
 * fixed rate is set and writes to the client. The monitor stream drains the ring through
 * fillMonitor(). stop() takes it all down in an order that ends the producers before the client
 * goes.
 */
#include "DeviceSource.h"

#include "AppSoundRouting.h"
#include "Dispatch.h"
#include "Ingest.h"
#include "Pulse.h"
#include "PulseAppSoundRouting.h"
#include "PulseStream.h"
#include "RvLog.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>

namespace {

constexpr int64_t k2001 = 978307200;  // seconds from 1970 to the 2001 reference date

int64_t wallMs2001() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  // The reference date is in seconds, the clock reading in milliseconds, hence the factor.
  return ms - k2001 * 1000;
}

int portOffset() {
  const char* v = std::getenv("RUVOSTREAM_PORT_OFFSET");
  return v ? std::atoi(v) : 0;
}

}  // namespace

DeviceSource::DeviceSource(rv::AppSoundRouting* routing)
    : routing_(routing ? *routing : rv::PulseAppSoundRouting::shared()) {}

DeviceSource::~DeviceSource() { stop(); }

uint64_t DeviceSource::steadyMs() {
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

// With 8 channels, first 3 gives 2 and 3, while first 8 has no neighbour and gives 7 for both
// sides. A request past the end falls back to the last channel: first 5 of 2 gives 1 and 1.
void DeviceSource::pickChannels(uint32_t count, int first, uint32_t& left, uint32_t& right) {
  int ch = std::max(1, first);
  if (ch > 1 || count == 1) {
    uint32_t f = std::min<uint32_t>(std::max<uint32_t>(count, 1), uint32_t(ch));
    uint32_t s = count >= f + 1 ? f + 1 : f;
    left = f - 1;
    right = s - 1;
  } else {
    left = 0;
    right = count >= 2 ? 1 : 0;
  }
}

void DeviceSource::setUpClient(double capturedRate, const std::string& source, int channel) {
  auto client = std::make_shared<StreamClient>();
  client->ingestPort = 9419 + portOffset();
  client->appBundleId.store(nullptr);
  client->role = role;
  double out = outRate.load();
  client->sampleRate.store(out > 0 ? out : capturedRate);
  client->sendRateNow.store(true);
  client->start();
  client_ = std::move(client);
  rate_ = capturedRate;
  uid_ = source;
  ch_ = std::max(1, channel);
  // Starts as long silent, so the source does not count as playing until a block rises above
  // 0.001: 1000 blocks of 512 frames at 48000 Hz are already over 10 seconds.
  quietBlocks_ = 1000;
}

bool DeviceSource::start(const std::string& source, int channel) {
  stop();
  if (source.rfind("app:", 0) == 0) return startApp(source);
  if (source == "fake") {
    setUpClient(48000.0, source, channel);
    // Set before the thread exists, because its loop ends as soon as it reads false.
    fakeRun_.store(true);
    fake_ = std::thread([this] {
      constexpr uint32_t kBlock = 512;
      constexpr double kStep = 2.0 * M_PI * 220.0 / 48000.0;
      std::vector<float> l(kBlock), r(kBlock);
      double phase = 0.0;
      uint64_t made = 0;
      auto due = std::chrono::steady_clock::now();
      const auto period = std::chrono::nanoseconds(10666667);
      while (fakeRun_.load()) {
        // A six-second cycle: four seconds of tone, then two of silence.
        double t = std::fmod(double(made) / 48000.0, 6.0);
        bool on = t < 4.0;
        for (uint32_t i = 0; i < kBlock; ++i) {
          float v = on ? float(0.25 * std::sin(phase)) : 0.0f;
          l[i] = r[i] = v;
          phase += kStep;
          if (phase > 2.0 * M_PI) phase -= 2.0 * M_PI;
        }
        made += kBlock;
        feed(l.data(), r.data(), kBlock);
        // The deadline moves on by a fixed 512/48000 s, so a late wake-up does not add up to
        // drift.
        due += period;
        std::this_thread::sleep_until(due);
      }
    });
    return true;
  }

  // An input device: its nominal rate, all its channels, two of them picked per block.
  double rate = deviceRate(source);
  // deviceRate() gives 0 for a source that is not found; nothing has been set up yet at this
  // point.
  if (rate <= 0) return false;
  setUpClient(rate, source, channel);
  rv::PulseStream::Options o;
  o.record = true;
  o.device = source;
  o.rate = uint32_t(rate);
  o.channels = std::max<uint32_t>(1, uint32_t(inputChannels(source).size()));
  o.deviceChannels = true;
  o.blockFrames = 512;
  o.name = "RuvoStream source";
  o.onRecord = [this](const float* frames, size_t n, uint32_t channels) { recorded(frames, n, channels); };
  o.onFailed = [source] { RvLog("source: the device " + source + " stopped delivering"); };
  queue_ = rv::PulseStream::open(rv::Pulse::shared(), std::move(o));
  if (!queue_) {
    // The client is already running here, so a failed open has to take it down again.
    stop();
    return false;
  }
  return true;
}

// Splits interleaved device frames into the two chosen channels; frame i starts at i * count.
void DeviceSource::recorded(const float* frames, size_t n, uint32_t count) {
  if (count == 0) return;
  uint32_t left, right;
  pickChannels(count, ch_, left, right);
  // Larger deliveries are fed in pieces of at most kMaxBlock frames.
  while (n > 0) {
    uint32_t m = uint32_t(std::min<size_t>(n, kMaxBlock));
    L_.resize(m);
    R_.resize(m);
    for (uint32_t i = 0; i < m; ++i) {
      L_[i] = frames[size_t(i) * count + left];
      R_[i] = frames[size_t(i) * count + right];
    }
    feed(L_.data(), R_.data(), m);
    frames += size_t(m) * count;
    n -= m;
  }
}

void DeviceSource::feed(const float* left, const float* right, uint32_t n) {
  // The monitor gets the block before any resampling, because its stream runs at the captured
  // rate.
  if (monOn_.load(std::memory_order_acquire)) {
    monRing_.write(n, [&](uint32_t i, float* frame) {
      frame[0] = left[i];
      frame[1] = right[i];
    });
  }

  float peakL = 0.0f, peakR = 0.0f;
  for (uint32_t i = 0; i < n; ++i) {
    peakL = std::max(peakL, std::fabs(left[i]));
    peakR = std::max(peakR, std::fabs(right[i]));
  }
  float peak = std::max(peakL, peakR);
  if (peak > 0.003f) lastSoundMs.store(wallMs2001());
  if (peak > 0.001f) {
    quietBlocks_ = 0;
  } else if (quietBlocks_ < 100000) {
    // The cap keeps the counter from wrapping round to zero, which would look like sound during a
    // very long silence.
    ++quietBlocks_;
  }

  StreamClient* c = client_.get();
  if (!c) return;
  // Quiet blocks are turned into seconds so that short pauses still count as playing. With 512
  // frames at 48000 Hz, 56 quiet blocks (0.597 s) still play and 57 (0.608 s) do not.
  bool playing = n > 0 && double(quietBlocks_) * n / rate_ < 0.6;
  c->setTransport(c->framesWritten(), 0.0, playing ? kIngestPlaying : 0);
  if (!c->connected.load()) c->songPosition.store(-1.0);

  const float* outL = left;
  const float* outR = right;
  uint32_t count = n;
  double target = outRate.load();
  if (target > 0 && std::fabs(target - rate_) > 0.5 && n > 0) {
    resample(left, right, n, count);
    // A very short block can yield no output frame at all.
    if (count == 0) return;
    outL = rsL_.data();
    outR = rsR_.data();
  }

  // A block that does not fit is dropped whole, so the client never sends a torn one.
  c->writeFrames(outL, outR, count);
  float pl = 0.0f, pr = 0.0f;
  for (uint32_t i = 0; i < count; ++i) {
    pl = std::max(pl, std::fabs(outL[i]));
    pr = std::max(pr, std::fabs(outR[i]));
  }
  // Only a higher peak is stored, so a quiet block does not hide a louder one before it.
  if (pl > c->leftPeak.load()) c->leftPeak.store(pl);
  if (pr > c->rightPeak.load()) c->rightPeak.store(pr);
}

void DeviceSource::resample(const float* left, const float* right, uint32_t n, uint32_t& outN) {
  // Source frames per output frame: 96000 Hz captured and 48000 Hz wanted give 2.
  double step = rate_ / outRate.load();
  rsL_.clear();
  rsR_.clear();
  resampleL_.run(left, n, step, rsL_);
  resampleR_.run(right, n, step, rsR_);
  outN = uint32_t(rsL_.size());
}

void DeviceSource::startMonitor() {
  // Does nothing if a monitor is already open or no capture has set the rate.
  if (monQ_ || rate_ <= 0) return;
  monRing_.dropWritten();  // only what is captured from now on plays
  monGain_ = 0.0f;
  monWait_ = false;
  rv::PulseStream::Options o;
  o.record = false;
  o.rate = uint32_t(std::lround(rate_));
  o.channels = 2;
  o.blockFrames = std::max<uint32_t>(uint32_t(rate_ * 0.01), 64);
  o.name = "RuvoStream monitor";
  o.onPlay = [this](float* out, size_t frames, uint32_t) { fillMonitor(out, frames); };
  // Set before the stream opens so feed() is already filling the ring when playback first asks for
  // frames.
  monOn_.store(true, std::memory_order_release);
  monQ_ = rv::PulseStream::open(rv::Pulse::shared(), std::move(o));
  if (!monQ_) monOn_.store(false);
}

void DeviceSource::fillMonitor(float* out, size_t frames) {
  // More than 0.2 s behind: play on from the newest 30 ms.
  if (monRing_.available() > uint32_t(0.2 * rate_)) monRing_.keepNewest(uint32_t(0.03 * rate_));
  uint32_t queued = monRing_.available();
  // After running dry, playback stays silent until 30 ms are queued (1440 frames at 48000 Hz), so
  // it does not stutter on every small delivery.
  if (monWait_ && queued < uint32_t(0.03 * rate_)) {
    std::fill(out, out + frames * 2, 0.0f);
    return;
  }
  monWait_ = false;
  float target = monitorTarget.load();
  // A full change from 0 to 1 takes 15 ms, 720 frames at 48000 Hz, which avoids clicks when the
  // target changes.
  float step = float(1.0 / (0.015 * rate_));
  auto ramp = [&] {
    if (monGain_ < target) monGain_ = std::min(target, monGain_ + step);
    if (monGain_ > target) monGain_ = std::max(target, monGain_ - step);
  };
  uint32_t played = uint32_t(std::min<size_t>(queued, frames));
  monRing_.read(played, [&](uint32_t i, const float* frame) {
    ramp();
    out[i * 2] = monGain_ * frame[0];
    out[i * 2 + 1] = monGain_ * frame[1];
  });
  // Frames that were not available become silence, and the gain keeps moving towards its target
  // meanwhile.
  for (size_t i = played; i < frames; ++i) {
    ramp();
    out[i * 2] = out[i * 2 + 1] = 0.0f;
    monWait_ = true;
  }
}

void DeviceSource::stop() {
  monQ_.reset();
  monOn_.store(false);
  // The thread calls feed(), which uses client_, so it must have ended before the client is
  // released.
  if (fakeRun_.exchange(false) && fake_.joinable()) fake_.join();
  if (fake_.joinable()) fake_.join();

  // App capture: stop following, stop recording, put the streams back, drop our modules.
  if (watch_) {
    routing_.unwatch(watch_);
    watch_ = 0;
  }
  work_.reset();
  tap_.reset();
  queue_.reset();
  if (sinkModule_ != UINT32_MAX) {
    std::map<uint32_t, std::string> moved;
    {
      std::lock_guard<std::mutex> lock(movedMutex_);
      // The map is taken out under the lock, so the routing calls below run without holding it.
      moved.swap(moved_);
    }
    std::string fallback = routing_.defaultOutput().substr(0, 511);
    for (const rv::PlaybackStream& in : routing_.streams()) {
      if (in.sink != sinkName_) continue;
      auto it = moved.find(in.index);
      std::string back = it != moved.end() ? it->second : fallback;
      // Each stream returns to the sink it came from, or to the default output when that move
      // fails or no earlier sink is known.
      if (!routing_.moveStream(in.index, back) && back != fallback) routing_.moveStream(in.index, fallback);
    }
  }
  // Both modules are removed only after the streams have been moved off the capture sink.
  if (loopModule_ != UINT32_MAX) routing_.remove(loopModule_);
  if (sinkModule_ != UINT32_MAX) routing_.remove(sinkModule_);
  loopModule_ = sinkModule_ = UINT32_MAX;
  sinkName_.clear();
  appId_.clear();
  tapOut_.clear();
  unmoved_.store(0);
  allOnSink_.store(true);

  if (client_) client_->stop();
  client_.reset();
  uid_.clear();
}
