// Capture of another app's sound: its streams move onto a capture sink of ours, whose
// monitor we record; new streams of the app follow by subscription.
#include "DeviceSource.h"

#include "AppSoundRouting.h"
#include "Dispatch.h"
#include "PulseAppSoundRouting.h"
#include "RvLog.h"

#include <unistd.h>

#include <set>

namespace {

// Numbers the sinks of this process, so two captures in one run never share a sink name.
std::atomic<int> captureSerial{0};

bool ownStream(const rv::PlaybackStream& in) { return in.pid == std::to_string(::getpid()); }

}  // namespace

bool DeviceSource::matchesApp(const std::string& identity, const std::string& bundle) {
  if (identity.empty() || bundle.empty()) return false;
  if (identity == bundle) return true;
  return identity.size() > bundle.size() && identity.compare(0, bundle.size(), bundle) == 0 &&
         identity[bundle.size()] == '.';
}

int DeviceSource::removeStaleModules() { return removeLeftovers(rv::PulseAppSoundRouting::shared()); }

int DeviceSource::removeLeftovers(rv::AppSoundRouting& routing) {
  int removed = routing.removeLeftovers(kSinkPrefix);
  if (removed) RvLog("source: removed " + std::to_string(removed) + " capture modules left behind");
  return removed;
}

// Plays our sink into tapOut_ so the app stays audible here; sinkName_ and tapOut_ must be set
// first. loopModule_ changes only on success.
bool DeviceSource::loadLoopback() {
  std::optional<uint32_t> m = routing_.addLoopback(sinkName_, tapOut_);
  if (!m) return false;
  loopModule_ = *m;
  return true;
}

// Returns false when no stream of the app is found or the sink or recorder cannot be made. The
// first four characters of source are cut off; the rest is the app identity.
bool DeviceSource::startApp(const std::string& source) {
  if (!uid_.empty()) stop();
  if (source.size() <= 4) return false;
  std::string app = source.substr(4);
  if (!routing_.ready()) return false;
  removeLeftovers(routing_);

  std::vector<rv::PlaybackStream> streams;
  for (const rv::PlaybackStream& in : routing_.streams()) {
    if (!ownStream(in) && matchesApp(in.identity, app)) streams.push_back(in);
  }
  if (streams.empty()) return false;

  std::string out = routing_.defaultOutput().substr(0, 511);
  uint32_t rate = routing_.sinkRate(out);
  // Falls back when the output yields no rate; the sink, the client and the recorder share this
  // value.
  if (rate == 0) rate = 48000;

  sinkName_ = std::string(kSinkPrefix) + std::to_string(::getpid()) + "_" +
              std::to_string(captureSerial.fetch_add(1));
  std::optional<uint32_t> module = routing_.addCaptureSink(sinkName_, rate);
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
  // The callback only posts, so the stream work runs on work_, which must exist before the watch
  // starts. UINT32_MAX stands for no new stream: the app's streams are then only checked.
  watch_ = routing_.watchStreams([this](rv::StreamEvent event, uint32_t index) {
    uint32_t fresh = event == rv::StreamEvent::New ? index : UINT32_MAX;
    work_->post([this, fresh] { followStreams(fresh); });
  });

  int unmoved = 0;
  for (const rv::PlaybackStream& in : streams) {
    if (routing_.moveStream(in.index, sinkName_)) {
      // followStreams may write moved_ from the queue while this loop runs, hence the lock. The
      // value kept is the sink the stream came from.
      std::lock_guard<std::mutex> lock(movedMutex_);
      moved_[in.index] = in.sink.empty() ? out : in.sink;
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
  tap_ = routing_.recordSink(
      sinkName_, rate, [this](const float* frames, size_t n, uint32_t channels) { tapped(frames, n, channels); },
      [app] { RvLog("source: the capture of " + app + " stopped"); });
  if (!tap_) {
    stop();
    return false;
  }
  followStreams(UINT32_MAX);
  return true;
}

// Rechecks where the app's streams play and moves only the fresh one. An older stream that sits
// elsewhere is left there and holds allOnSink_ false while it plays.
void DeviceSource::followStreams(uint32_t fresh) {
  if (!routing_.hasSink(sinkName_)) {
    allOnSink_.store(false);
    return;
  }
  std::vector<rv::PlaybackStream> inputs = routing_.streams();
  bool all = true;
  std::set<uint32_t> alive;
  for (rv::PlaybackStream& in : inputs) {
    alive.insert(in.index);
    if (ownStream(in) || !matchesApp(in.identity, appId_)) continue;
    if (in.index == fresh && in.sink != sinkName_) {
      if (routing_.moveStream(in.index, sinkName_)) {
        std::lock_guard<std::mutex> lock(movedMutex_);
        moved_[in.index] = in.sink.empty() ? tapOut_ : in.sink;
        in.sink = sinkName_;
      } else {
        unmoved_.fetch_add(1);
        RvLog("source: a new stream of " + appId_ + " could not be moved for capture");
      }
    }
    // A corked stream is paused and may sit anywhere; when none plays, all stays true.
    if (!in.corked && in.sink != sinkName_) all = false;
  }
  allOnSink_.store(all, std::memory_order_release);
  std::lock_guard<std::mutex> lock(movedMutex_);
  // Forgets streams that have ended, whose indexes are absent from the list just read.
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
    // L_ and R_ are filled with at most kMaxBlock frames, so a larger delivery is fed in pieces.
    uint32_t m = uint32_t(std::min<size_t>(n, kMaxBlock));
    L_.assign(m, 0.0f);
    R_.assign(m, 0.0f);
    for (uint32_t i = 0; i < m; ++i) {
      // Even channels add up in the left, odd ones in the right, without scaling: of six, 0, 2 and
      // 4 go left.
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

// Adds or removes only the loopback, not the recorder. tapMuted_ changes only after the routing
// call succeeded, so a failed call can be repeated.
bool DeviceSource::setLocalMute(bool mute) {
  if (sinkModule_ == UINT32_MAX) return false;
  if (mute == tapMuted_) return true;
  if (mute) {
    if (loopModule_ != UINT32_MAX && !routing_.remove(loopModule_)) return false;
    loopModule_ = UINT32_MAX;
  } else if (!loadLoopback()) {
    return false;
  }
  tapMuted_ = mute;
  return true;
}
