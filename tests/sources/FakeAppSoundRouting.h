// A sound server in memory for app capture: playback streams on named sinks, capture
// sinks and loopbacks with handles, and a log of every change asked of it. Events and
// recorded frames are delivered by the test, standing in for the server's thread.
#pragma once

#include "AppSoundRouting.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

// Keeps streams, sinks and module handles in plain containers, so a test can set up a situation,
// run the capture code against it and compare the log with the requests it expects. The log is
// filled by the code under test alone; the test's own calls never add a line. Events and recorded
// frames run on whichever thread calls emit or play, with a lock held. Watchers have a mutex of
// their own, so a watcher may list or move streams from inside its callback, but must not add or
// remove watchers there.
class FakeAppSoundRouting : public rv::AppSoundRouting {
 public:
  // ---- the test's side ----
  std::string output = "speakers";
  std::map<std::string, uint32_t> sinks{{"speakers", 44100}, {"headphones", 48000}};
  // The two failures leave different traces: a refused sink returns before its log line is
  // written, a refused recording after it.
  bool failSink = false;
  bool failRecord = false;
  std::set<uint32_t> unmovable;  // streams whose moves fail
  std::set<std::string> refusing;  // sinks that take no moved stream

  void addStream(uint32_t index, const std::string& sink, const std::string& identity, const std::string& pid = "1",
                 bool corked = false) {
    std::lock_guard<std::mutex> lock(m_);
    streams_.push_back({index, sink, identity, pid, corked});
  }
  std::string sinkOf(uint32_t index) {
    std::lock_guard<std::mutex> lock(m_);
    for (const rv::PlaybackStream& s : streams_)
      if (s.index == index) return s.sink;
    return "";
  }
  // A stream event as the server's thread delivers it.
  void emit(rv::StreamEvent event, uint32_t index) {
    // The lock stays held while the callbacks run, so an unwatch from another thread waits for
    // them, and no callback runs once it has returned.
    std::lock_guard<std::mutex> lock(watchM_);
    for (auto& [id, fn] : watchers_) fn(event, index);
  }
  // Frames recorded from the capture sink; false when nothing records.
  bool play(const std::vector<float>& stereo) {
    std::lock_guard<std::mutex> lock(m_);
    if (!recording_) return false;
    // Runs with m_ held, so the callback must not call a method that takes it. The count is in
    // frames: 2048 floats go out as 1024 frames of 2 channels.
    recording_(stereo.data(), stereo.size() / 2, 2);
    return true;
  }
  std::vector<std::string> log() {
    std::lock_guard<std::mutex> lock(m_);
    return log_;
  }
  void clearLog() {
    std::lock_guard<std::mutex> lock(m_);
    log_.clear();
  }
  size_t watchers() {
    std::lock_guard<std::mutex> lock(watchM_);
    return watchers_.size();
  }
  // Capture sinks and loopbacks still in place.
  size_t modules() {
    std::lock_guard<std::mutex> lock(m_);
    return modules_.size();
  }

  // ---- AppSoundRouting ----
  bool ready() override { return true; }
  std::vector<rv::PlaybackStream> streams() override {
    std::lock_guard<std::mutex> lock(m_);
    return streams_;
  }
  std::string defaultOutput() override { return output; }
  bool hasSink(const std::string& sink) override {
    std::lock_guard<std::mutex> lock(m_);
    return sinks.count(sink) > 0;
  }
  uint32_t sinkRate(const std::string& sink) override {
    std::lock_guard<std::mutex> lock(m_);
    auto it = sinks.find(sink);
    return it != sinks.end() ? it->second : 0;
  }
  std::optional<uint32_t> addCaptureSink(const std::string& sink, uint32_t rate) override {
    std::lock_guard<std::mutex> lock(m_);
    if (failSink) return std::nullopt;
    log_.push_back("sink " + sink + " " + std::to_string(rate));
    // The new sink joins the known ones, so hasSink, sinkRate and moveStream accept it until
    // remove takes it out again.
    sinks[sink] = rate;
    modules_[next_] = sink;
    return next_++;
  }
  std::optional<uint32_t> addLoopback(const std::string& sink, const std::string& out) override {
    std::lock_guard<std::mutex> lock(m_);
    log_.push_back("loopback " + sink + " -> " + out);
    modules_[next_] = "";
    return next_++;
  }
  bool remove(uint32_t handle) override {
    std::lock_guard<std::mutex> lock(m_);
    auto it = modules_.find(handle);
    if (it == modules_.end()) return false;
    log_.push_back(it->second.empty() ? "remove loopback" : "remove sink " + it->second);
    // Streams still on the sink are not moved on; they keep its name, so the caller has to move
    // them away first.
    if (!it->second.empty()) sinks.erase(it->second);
    modules_.erase(it);
    return true;
  }
  bool moveStream(uint32_t index, const std::string& sink) override {
    std::lock_guard<std::mutex> lock(m_);
    // Logged before the checks, so a refused move shows up as well and a test can see the attempt
    // that follows it.
    log_.push_back("move " + std::to_string(index) + " -> " + sink);
    if (unmovable.count(index) || refusing.count(sink) || !sinks.count(sink)) return false;
    for (rv::PlaybackStream& s : streams_)
      if (s.index == index) {
        s.sink = sink;
        return true;
      }
    return false;
  }
  int watchStreams(std::function<void(rv::StreamEvent, uint32_t)> fn) override {
    std::lock_guard<std::mutex> lock(watchM_);
    watchers_[nextWatch_] = std::move(fn);
    return nextWatch_++;
  }
  void unwatch(int id) override {
    std::lock_guard<std::mutex> lock(watchM_);
    watchers_.erase(id);
  }
  std::unique_ptr<rv::SoundStream> recordSink(const std::string& sink, uint32_t rate, Frames onRecord,
                                              std::function<void()>) override {
    std::lock_guard<std::mutex> lock(m_);
    log_.push_back("record " + sink + " " + std::to_string(rate));
    if (failRecord) return nullptr;
    recording_ = std::move(onRecord);
    return std::make_unique<Recording>(*this);
  }
  int removeLeftovers(const std::string& prefix) override {
    std::lock_guard<std::mutex> lock(m_);
    log_.push_back("leftovers " + prefix);
    // Nothing is ever left over here; the call matters for its log line.
    return 0;
  }

 private:
  struct Recording : rv::SoundStream {
    explicit Recording(FakeAppSoundRouting& f) : fake(f) {}
    // Taking m_ makes the destructor wait for a play in progress, so the callback never runs after
    // the recording is gone. For the same reason a recording must not be destroyed from inside its
    // own callback.
    ~Recording() override {
      std::lock_guard<std::mutex> lock(fake.m_);
      fake.recording_ = nullptr;
      fake.log_.push_back("stop recording");
    }
    FakeAppSoundRouting& fake;
  };

  std::mutex m_;
  std::vector<rv::PlaybackStream> streams_;
  std::map<uint32_t, std::string> modules_;  // handle -> capture sink name, "" for a loopback
  // Handles count up and are not reused, so removing the same handle twice returns false the
  // second time.
  uint32_t next_ = 1;
  Frames recording_;
  std::vector<std::string> log_;
  std::mutex watchM_;
  std::map<int, std::function<void(rv::StreamEvent, uint32_t)>> watchers_;
  int nextWatch_ = 1;
};
