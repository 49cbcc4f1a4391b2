// The talkback microphone: switching, the gate, the device choice, capture into the
// mono ring the server drains, and the test microphone.
#include "Talkback.h"

#include "Dispatch.h"
#include "Pulse.h"
#include "PulseStream.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <future>

Talkback::Talkback()
    : fake_(std::getenv("RUVOSTREAM_FAKEMIC") != nullptr),
      mix_(new float[kMix]()),
      work_(std::make_unique<rv::SerialQueue>("ruvostream.talkback")) {
  refreshLists();  // so the server's first list job already has devices to send
}

Talkback::~Talkback() {
  // The queue must go first: one of its jobs could otherwise start capture again after
  // stopCapture().
  work_.reset();  // finishes what was handed over
  stopCapture();
  outQ_.reset();
}

uint64_t Talkback::steadyMs() {
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

void Talkback::post(std::function<void()> fn) {
  if (work_) work_->post(std::move(fn));
}

// Waits for every job posted before it. It must not be called from a job on the same serial queue,
// which would wait for itself. The shared promise stays alive for the job even when the waiter has
// already returned.
void Talkback::settle() {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> f = done->get_future();
  post([done] { done->set_value(); });
  f.wait();
}

void Talkback::setMicOn(bool on) {
  // The flag changes at once and the job reads it when it runs, so quick switching ends at the
  // latest setting.
  armed_.exchange(on);
  post([this] { apply(); });
}

void Talkback::setGate(bool open) {
  if (gate_.exchange(open) == open) return;
  post([this] { apply(); });
}

void Talkback::setRate(double rate) {
  // An unchanged rate must not restart capture, as that would interrupt the microphone.
  if (rate_.exchange(rate) == rate) return;
  post([this] {
    if (!on_.load()) return;
    stopCapture();
    startMic();
  });
}

void Talkback::setMicDevice(const std::string& setting) {
  post([this, setting] { setDevice(setting); });
}

void Talkback::setDevice(const std::string& setting) {
  {
    std::lock_guard<std::mutex> lock(devM_);
    device_ = setting;
  }
  if (on_.load()) {
    stopCapture();
    startMic();
  }
}

void Talkback::apply() {
  // Capture runs only while the switch and the gate are both on; repeated calls in the same state
  // change nothing.
  if (armed_.load() && gate_.load()) {
    if (!on_.load()) requestAndStart();
  } else if (on_.load()) {
    stopCapture();
  }
}

// The sound server asks no permission for a microphone: capture starts at once.
void Talkback::requestAndStart() {
  if (on_.load()) return;
  startMic();
}

void Talkback::startMic() {
  if (on_.load()) return;
  micRing_.dropWritten();  // the server hears only this capture
  double rate = rate_.load();
  if (fake_) {
    // Set before the thread starts, because its loop would otherwise end at the first check.
    on_.store(true);
    fakeThread_ = std::thread([this, rate] {
      // A block is 10 ms, 480 samples at 48000.
      const uint32_t n = uint32_t(rate / 100);
      std::vector<float> block(n);
      uint64_t made = 0;
      auto due = std::chrono::steady_clock::now();
      while (on_.load()) {
        for (uint32_t i = 0; i < n; ++i) {
          double t = double(made + i) / rate;
          // A 330 Hz tone sounds for the first 0.3 s of each second, timed by samples made and not
          // by the clock.
          bool sounding = std::fmod(t, 1.0) < 0.3;
          block[i] = sounding ? float(0.25 * std::sin(2.0 * M_PI * 330.0 * t)) : 0.0f;
        }
        made += n;
        pushMic(block.data(), n);
        // Sleeping until a fixed schedule keeps wake-up delays from adding up.
        due += std::chrono::milliseconds(10);
        std::this_thread::sleep_until(due);
      }
    });
    return;
  }
  std::string setting;
  {
    std::lock_guard<std::mutex> lock(devM_);
    setting = device_;
  }
  std::string uid;
  int channel = 0;
  splitMic(setting, uid, channel);
  if (uid.empty()) uid = builtInMicIfHeadsetDefault();
  rv::PulseStream::Options o;
  o.record = true;
  o.device = uid;
  o.rate = uint32_t(std::lround(rate));
  o.channels = 1;
  // A channel counts from 1 and is used only with a known device; otherwise the stream is opened
  // mono and its first channel taken.
  if (channel >= 1 && !uid.empty()) {
    // The device's own layout, one channel of it picked per frame.
    o.deviceChannels = true;
    o.channels = 2;
  } else {
    channel = 0;
  }
  o.blockFrames = std::max<uint32_t>(uint32_t(rate / 100), 1);
  o.name = "RuvoStream talkback";
  int pick = channel;
  o.onRecord = [this, pick](const float* frames, size_t n, uint32_t channels) {
    micCallback(frames, n, channels, pick);
  };
  micQ_ = rv::PulseStream::open(rv::Pulse::shared(), std::move(o));
  // If opening fails, on_ stays false and a later apply() tries again. Blocks arriving before it
  // is set are discarded by micCallback().
  if (micQ_) on_.store(true);
}

void Talkback::stopCapture() {
  // Clearing the flag first ends the test loop, without which the join would never return, and
  // makes late callbacks leave early.
  on_.store(false);
  if (fakeThread_.joinable()) fakeThread_.join();
  micQ_.reset();
}

void Talkback::micCallback(const float* frames, size_t n, uint32_t channels, int pick) {
  if (channels == 0 || !on_.load()) return;
  // A pick above the channel count falls to the last one: pick 4 of 2 channels gives index 1.
  uint32_t c = pick >= 1 ? std::min<uint32_t>(uint32_t(pick), channels) - 1 : 0;
  while (n > 0) {
    // Long input is cut into pieces no larger than kMicRing before being pushed.
    uint32_t m = uint32_t(std::min<size_t>(n, kMicRing));
    micScratch_.resize(m);
    for (uint32_t i = 0; i < m; ++i) micScratch_[i] = frames[size_t(i) * channels + c];
    pushMic(micScratch_.data(), m);
    frames += size_t(m) * channels;
    n -= m;
  }
}

void Talkback::pushMic(const float* samples, uint32_t n) {
  float peak = 0.0f;
  bool fits = micRing_.write(n, [&](uint32_t i, float* frame) {
    frame[0] = samples[i];
    peak = std::max(peak, std::fabs(samples[i]));
  });
  if (!fits) return;  // the whole block is dropped
  // The peak is only raised here, and a dropped block does not count towards it.
  if (peak > micPeak_.load()) micPeak_.exchange(peak);
}

// The draining side: available, read and skip work on the ring that pushMic() fills.
uint32_t Talkback::micAvailable() { return micRing_.available(); }

void Talkback::micRead(float* destination, uint32_t n) { micRing_.read(destination, n); }

void Talkback::micSkip(uint32_t n) { micRing_.skip(n); }
