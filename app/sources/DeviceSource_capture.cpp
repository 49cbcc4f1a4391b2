// Capture of another app's sound: its streams move onto a null sink of ours, whose
// monitor we record; new streams of the app follow by subscription.
#include "DeviceSource.h"

#include "Dispatch.h"
#include "Pulse.h"
#include "PulseStream.h"
#include "RvLog.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <set>

namespace {

std::atomic<int> captureSerial{0};

bool ownStream(const rv::PulseSinkInput& in) { return in.pid == std::to_string(::getpid()); }

// The pid written into a capture sink's name, or 0.
long pidInName(const std::string& argument) {
  size_t at = argument.find(DeviceSource::kSinkPrefix);
  if (at == std::string::npos) return 0;
  at += std::string(DeviceSource::kSinkPrefix).size();
  long pid = 0;
  while (at < argument.size() && argument[at] >= '0' && argument[at] <= '9' && pid < 100000000) {
    pid = pid * 10 + (argument[at++] - '0');
  }
  return pid;
}

bool processAlive(long pid) { return pid > 0 && (::kill(pid_t(pid), 0) == 0 || errno == EPERM); }

}  // namespace

bool DeviceSource::matchesApp(const std::string& identity, const std::string& bundle) {
  if (identity.empty() || bundle.empty()) return false;
  if (identity == bundle) return true;
  return identity.size() > bundle.size() && identity.compare(0, bundle.size(), bundle) == 0 &&
         identity[bundle.size()] == '.';
}

int DeviceSource::removeStaleModules() {
  rv::Pulse& pulse = rv::Pulse::shared();
  std::vector<rv::PulseModule> stale;
  for (const rv::PulseModule& m : pulse.modules()) {
    long pid = pidInName(m.argument);
    if (pid != 0 && pid != ::getpid() && !processAlive(pid)) stale.push_back(m);
  }
  if (stale.empty()) return 0;
  std::string fallback = defaultOutputUID();
  std::vector<rv::PulseDevice> sinks = pulse.sinks();
  std::set<uint32_t> staleSinks;
  for (const rv::PulseDevice& s : sinks) {
    for (const rv::PulseModule& m : stale)
      if (s.ownerModule == m.index) staleSinks.insert(s.index);
  }
  // The default output may be one of the leftovers; then any other sink takes the streams.
  for (const rv::PulseDevice& s : sinks) {
    if (s.name == fallback && staleSinks.count(s.index)) fallback.clear();
  }
  if (fallback.empty()) {
    for (const rv::PulseDevice& s : sinks)
      if (!staleSinks.count(s.index)) {
        fallback = s.name;
        break;
      }
  }
  for (const rv::PulseSinkInput& in : pulse.sinkInputs()) {
    if (staleSinks.count(in.sink) && !fallback.empty()) pulse.moveSinkInput(in.index, fallback);
  }
  int removed = 0;
  // Loopbacks first, so none is left reading a sink that is gone.
  for (int pass = 0; pass < 2; ++pass) {
    for (const rv::PulseModule& m : stale) {
      bool loop = m.name == "module-loopback";
      if ((pass == 0) != loop) continue;
      if (pulse.unloadModule(m.index)) ++removed;
    }
  }
  if (removed) RvLog("source: removed " + std::to_string(removed) + " capture modules left behind");
  return removed;
}

bool DeviceSource::loadLoopback() {
  std::string args = "source=" + sinkName_ + ".monitor latency_msec=30 source_dont_move=true";
  if (!tapOut_.empty()) args += " sink=" + tapOut_;
  std::optional<uint32_t> m = rv::Pulse::shared().loadModule("module-loopback", args);
  if (!m) return false;
  loopModule_ = *m;
  return true;
}

bool DeviceSource::startApp(const std::string& source) {
  if (!uid_.empty()) stop();
  if (source.size() <= 4) return false;
  std::string app = source.substr(4);
  rv::Pulse& pulse = rv::Pulse::shared();
  if (!pulse.ready()) return false;
  removeStaleModules();

  std::vector<rv::PulseSinkInput> streams;
  for (const rv::PulseSinkInput& in : pulse.sinkInputs()) {
    if (!ownStream(in) && matchesApp(in.identity(), app)) streams.push_back(in);
  }
  if (streams.empty()) return false;

  std::string out = defaultOutputUID();
  uint32_t rate = 48000;
  std::vector<rv::PulseDevice> sinks = pulse.sinks();
  for (const rv::PulseDevice& s : sinks)
    if (s.name == out && s.rate > 0) rate = s.rate;

  sinkName_ = std::string(kSinkPrefix) + std::to_string(::getpid()) + "_" +
              std::to_string(captureSerial.fetch_add(1));
  std::string args = "sink_name=" + sinkName_ + " rate=" + std::to_string(rate) +
                     " channels=2 sink_properties=\"device.description='RuvoStream App Sound'\"";
  std::optional<uint32_t> module = pulse.loadModule("module-null-sink", args);
  if (!module) {
    sinkName_.clear();
    return false;
  }
  sinkModule_ = *module;
  appId_ = app;
  tapOut_ = out;
  tapMuted_ = !hearLocally.load();
  lastTapMs_.store(int64_t(steadyMs()), std::memory_order_release);

  // Follow first, so a stream that appears while we move the others is not missed.
  work_ = std::make_unique<rv::SerialQueue>("ruvostream.capture");
  watch_ = pulse.watchSinkInputs([this](rv::PulseEvent event, uint32_t index) {
    uint32_t fresh = event == rv::PulseEvent::New ? index : UINT32_MAX;
    work_->post([this, fresh] { followStreams(fresh); });
  });

  std::map<uint32_t, std::string> names;
  for (const rv::PulseDevice& s : sinks) names[s.index] = s.name;
  int unmoved = 0;
  for (const rv::PulseSinkInput& in : streams) {
    if (pulse.moveSinkInput(in.index, sinkName_)) {
      std::lock_guard<std::mutex> lock(movedMutex_);
      moved_[in.index] = names.count(in.sink) ? names[in.sink] : out;
    } else {
      ++unmoved;
    }
  }
  unmoved_.store(unmoved);
  if (unmoved) {
    RvLog("source: " + std::to_string(unmoved) + " stream(s) of " + app +
          " could not be moved for capture");
  }
  if (!tapMuted_ && !loadLoopback()) RvLog("source: " + app + " cannot be heard locally");

  setUpClient(double(rate), source, 1);
  rv::PulseStream::Options o;
  o.record = true;
  o.device = sinkName_ + ".monitor";
  o.rate = rate;
  o.channels = 2;
  o.blockFrames = 512;
  o.name = "RuvoStream app capture";
  o.onRecord = [this](const float* frames, size_t n, uint32_t channels) { tapped(frames, n, channels); };
  o.onFailed = [app] { RvLog("source: the capture of " + app + " stopped"); };
  queue_ = rv::PulseStream::open(pulse, std::move(o));
  if (!queue_) {
    stop();
    return false;
  }
  followStreams(UINT32_MAX);
  return true;
}

void DeviceSource::followStreams(uint32_t fresh) {
  rv::Pulse& pulse = rv::Pulse::shared();
  std::optional<rv::PulseDevice> ours = pulse.sink(sinkName_);
  if (!ours) {
    allOnSink_.store(false);
    return;
  }
  std::vector<rv::PulseSinkInput> inputs = pulse.sinkInputs();
  std::vector<rv::PulseDevice> sinks;
  bool all = true;
  std::set<uint32_t> alive;
  for (rv::PulseSinkInput& in : inputs) {
    alive.insert(in.index);
    if (ownStream(in) || !matchesApp(in.identity(), appId_)) continue;
    if (in.index == fresh && in.sink != ours->index) {
      if (sinks.empty()) sinks = pulse.sinks();
      std::string from;
      for (const rv::PulseDevice& s : sinks)
        if (s.index == in.sink) from = s.name;
      if (pulse.moveSinkInput(in.index, sinkName_)) {
        std::lock_guard<std::mutex> lock(movedMutex_);
        moved_[in.index] = from.empty() ? tapOut_ : from;
        in.sink = ours->index;
      } else {
        unmoved_.fetch_add(1);
        RvLog("source: a new stream of " + appId_ + " could not be moved for capture");
      }
    }
    if (!in.corked && in.sink != ours->index) all = false;
  }
  allOnSink_.store(all, std::memory_order_release);
  std::lock_guard<std::mutex> lock(movedMutex_);
  for (auto it = moved_.begin(); it != moved_.end();) {
    it = alive.count(it->first) ? std::next(it) : moved_.erase(it);
  }
}

void DeviceSource::tapped(const float* frames, size_t n, uint32_t channels) {
  if (!frames || n == 0 || channels == 0) return;
  // A null sink's monitor delivers silence for ever; only while the app's playing
  // streams all sit on our sink does a delivery count as hearing the app.
  if (allOnSink_.load(std::memory_order_acquire)) {
    lastTapMs_.store(int64_t(steadyMs()), std::memory_order_release);
  }
  while (n > 0) {
    uint32_t m = uint32_t(std::min<size_t>(n, kMaxBlock));
    L_.assign(m, 0.0f);
    R_.assign(m, 0.0f);
    for (uint32_t i = 0; i < m; ++i) {
      for (uint32_t c = 0; c < channels; ++c) {
        float v = frames[size_t(i) * channels + c];
        (c % 2 == 0 ? L_ : R_)[i] += v;
      }
    }
    if (channels == 1) R_ = L_;
    feed(L_.data(), R_.data(), m);
    frames += size_t(m) * channels;
    n -= m;
  }
}

bool DeviceSource::setLocalMute(bool mute) {
  if (sinkModule_ == UINT32_MAX) return false;
  if (mute == tapMuted_) return true;
  if (mute) {
    if (loopModule_ != UINT32_MAX && !rv::Pulse::shared().unloadModule(loopModule_)) return false;
    loopModule_ = UINT32_MAX;
  } else if (!loadLoopback()) {
    return false;
  }
  tapMuted_ = mute;
  return true;
}
