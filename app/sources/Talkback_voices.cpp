// The listeners' voices: each listener's blocks are resampled to the one output rate
// and mixed into a mono ring that the output stream plays; plus the device lists.
#include "Talkback.h"

#include "Dispatch.h"
#include "Pulse.h"
#include "PulseStream.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>

namespace {

constexpr const char* kCaptureSinkPrefix = "ruvostream_app_";

std::string linesOf(const std::vector<Talkback::Device>& list) {
  std::string out;
  for (const Talkback::Device& d : list) out += d.uid + "\t" + d.name + "\n";
  return out;
}

int numberAfter(const std::string& setting, size_t at) {
  return std::atoi(setting.c_str() + at);
}

}  // namespace

void Talkback::clientVoice(int32_t listenerId, const int16_t* samples, uint32_t n, uint32_t rate) {
  if (n == 0 || rate < 8000 || rate > 192000) return;
  float peak = 0.0f;
  bool start = false;
  {
    std::lock_guard<std::mutex> lock(mixM_);
    Voice& v = cursors_[listenerId];
    if (v.rate != rate) {
      // A listener that changes its rate starts its resampler afresh; others keep theirs.
      v.rate = rate;
      v.resampler.reset();
    }
    // Resample this block to the output rate (linear, continuous across blocks).
    voiceScratch_.clear();
    v.resampler.run(samples, n, double(rate) / double(kOutRate), voiceScratch_);

    v.cursor = voiceCursor(v.cursor, playPos_, kOutRate);
    for (size_t i = 0; i < voiceScratch_.size(); ++i) {
      mix_[(v.cursor + i) % kMix] += voiceScratch_[i] / 32768.0f;
    }
    v.cursor += voiceScratch_.size();
    start = !fake_ && (restartOutput_ || !outRunning_);
    if (!fake_) {
      outRunning_ = true;
      restartOutput_ = false;
    }
  }
  for (uint32_t i = 0; i < n; ++i) peak = std::max(peak, std::fabs(float(samples[i]) / 32768.0f));
  if (peak > clientPeak_.load()) clientPeak_.exchange(peak);
  if (peak > 0.03f) lastLoud_.store(int64_t(steadyMs()));
  if (start) post([this] { ensureOutput(); });
}

uint64_t Talkback::voiceCursor(uint64_t cursor, uint64_t playPos, uint64_t rate) {
  if (cursor < playPos + rate / 50 || cursor > playPos + (4 * rate) / 10) return playPos + (6 * rate) / 100;
  return cursor;
}

bool Talkback::clientTalking() { return int64_t(steadyMs()) - lastLoud_.load() < 500; }

void Talkback::setOutputDevice(const std::string& setting) {
  {
    std::lock_guard<std::mutex> lock(devM_);
    outDevice_ = setting;
  }
  std::lock_guard<std::mutex> lock(mixM_);
  restartOutput_ = true;
}

void Talkback::splitMic(const std::string& setting, std::string& uid, int& channel) {
  size_t at = setting.rfind("|in=");
  if (at == std::string::npos) {
    uid = setting;
    channel = 0;
    return;
  }
  uid = setting.substr(0, at);
  channel = std::max(0, numberAfter(setting, at + 4));
}

void Talkback::splitOut(const std::string& setting, std::string& uid, int& channel) {
  size_t at = setting.rfind("|out=");
  if (setting.size() < 5 || at == std::string::npos) {
    uid = setting;
    channel = 0;
    return;
  }
  uid = setting.substr(0, at);
  channel = std::max(0, numberAfter(setting, at + 5));
}

void Talkback::ensureOutput() {
  outQ_.reset();
  std::string setting;
  {
    std::lock_guard<std::mutex> lock(devM_);
    setting = outDevice_;
  }
  std::string uid;
  int channel = 0;
  splitOut(setting, uid, channel);
  rv::PulseStream::Options o;
  o.record = false;
  o.device = uid;
  o.rate = kOutRate;
  o.channels = 1;
  if (channel >= 1 && !uid.empty()) {
    // The device's own layout; the mix goes to the chosen channel and the next.
    o.deviceChannels = true;
    o.channels = 2;
  } else {
    channel = 0;
  }
  {
    std::lock_guard<std::mutex> lock(mixM_);
    outChannel_ = channel;
  }
  o.blockFrames = kOutRate / 50;
  o.name = "RuvoStream voices";
  o.onPlay = [this](float* out, size_t frames, uint32_t channels) { outCallback(out, frames, channels); };
  // No stream: nothing plays until the next restart request.
  outQ_ = rv::PulseStream::open(rv::Pulse::shared(), std::move(o));
}

void Talkback::outCallback(float* out, size_t frames, uint32_t channels) {
  std::lock_guard<std::mutex> lock(mixM_);
  int first = outChannel_ >= 1 && uint32_t(outChannel_) <= channels ? outChannel_ - 1 : -1;
  int second = first >= 0 && uint32_t(first + 1) < channels ? first + 1 : first;
  for (size_t i = 0; i < frames; ++i) {
    float& slot = mix_[(playPos_ + i) % kMix];
    float x = std::clamp(slot, -1.0f, 1.0f);
    slot = 0.0f;
    float* f = out + i * channels;
    if (first >= 0) {
      f[first] = x;
      f[second] = x;
    } else {
      for (uint32_t c = 0; c < channels; ++c) f[c] = x;
    }
  }
  playPos_ += frames;
}

uint64_t Talkback::playPosition() {
  std::lock_guard<std::mutex> lock(mixM_);
  return playPos_;
}

std::vector<Talkback::Device> Talkback::devices(Scope scope) {
  rv::Pulse& pulse = rv::Pulse::shared();
  std::vector<Device> out;
  std::vector<rv::PulseDevice> list = scope == Scope::Input ? pulse.sources() : pulse.sinks();
  for (const rv::PulseDevice& d : list) {
    if (d.monitor || d.name.empty()) continue;
    if (d.name.rfind(kCaptureSinkPrefix, 0) == 0) continue;  // our own app-capture sinks
    out.push_back({d.name, d.description.empty() ? d.name : d.description});
  }
  return out;
}

std::vector<std::string> Talkback::inputNames(const std::string& uid) {
  std::optional<rv::PulseDevice> d = rv::Pulse::shared().source(uid);
  if (!d) return {};
  std::vector<std::string> names;
  for (size_t i = 0; i < d->channels && i < 128; ++i) {
    names.push_back(i < d->channelNames.size() ? d->channelNames[i].substr(0, 127) : "");
  }
  return names;
}

int Talkback::outputCount(const std::string& uid) {
  std::optional<rv::PulseDevice> d = rv::Pulse::shared().sink(uid);
  return d ? int(d->channels) : 0;
}

// A headset as the default input is poor for talkback; a built-in microphone (on the
// computer's own sound card) is taken instead when there is one.
std::string Talkback::builtInMicIfHeadsetDefault() {
  rv::Pulse& pulse = rv::Pulse::shared();
  std::optional<rv::PulseServerInfo> info = pulse.serverInfo();
  if (!info) return "";
  std::vector<rv::PulseDevice> sources = pulse.sources();
  bool headset = false;
  for (const rv::PulseDevice& d : sources)
    if (d.name == info->defaultSource && d.bus == "bluetooth") headset = true;
  if (!headset) return "";
  for (const rv::PulseDevice& d : sources) {
    bool builtIn = d.formFactor == "internal" || d.bus == "pci" || d.bus == "platform";
    if (!d.monitor && builtIn && d.channels >= 1) return d.name;
  }
  return "";
}

// The loop thread asks for the lists every 2 s: it gets the last lines read and a
// fresh read is handed to the talkback's queue, so it never waits on the sound server.
void Talkback::refreshLists() {
  if (listsDue_.exchange(true)) return;
  post([this] {
    listsDue_.store(false);
    std::string mics = linesOf(devices(Scope::Input));
    std::string outs = linesOf(devices(Scope::Output));
    std::lock_guard<std::mutex> lock(devM_);
    micLines_ = std::move(mics);
    outLines_ = std::move(outs);
  });
}

std::string Talkback::micListBlob() {
  refreshLists();
  std::lock_guard<std::mutex> lock(devM_);
  return device_ + "\n" + micLines_;
}

std::string Talkback::outListBlob() {
  refreshLists();
  std::lock_guard<std::mutex> lock(devM_);
  return outDevice_ + "\n" + outLines_;
}
