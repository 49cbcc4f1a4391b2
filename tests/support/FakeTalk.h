// A talkback without devices for tests: the microphone plays what the test queues, the
// voices that would play are recorded, the device lists are whatever the test sets, and
// every setting the server makes can be reported to the test as it happens.
#pragma once

#include "TalkSink.h"

#include <atomic>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

class FakeTalk : public TalkSink {
 public:
  std::atomic<bool> on{false};                       // set by setMicOn
  bool live = false;                                 // what micLive answers
  double rate = 0;                                   // the last setRate
  std::deque<float> mic;                             // samples the microphone will deliver
  std::vector<std::pair<int32_t, uint32_t>> voices;  // listener, samples
  std::string micList = "\n";
  std::string outList = "\n";
  // Called with "setMicOn(1)", "setMicDevice(x)" or "setOutputDevice(x)", on the caller's
  // thread, as each happens.
  std::function<void(const std::string&)> onSetting;

  bool micOn() override { return on.load(); }
  bool micLive() override { return live; }
  void setMicOn(bool o) override {
    on.store(o);
    note(std::string("setMicOn(") + (o ? "1" : "0") + ")");
  }
  void setGate(bool) override {}
  void setRate(double r) override { rate = r; }
  uint32_t micAvailable() override { return static_cast<uint32_t>(mic.size()); }
  void micRead(float* d, uint32_t n) override {
    for (uint32_t i = 0; i < n; ++i) {
      d[i] = mic.front();
      mic.pop_front();
    }
  }
  void micSkip(uint32_t n) override { mic.erase(mic.begin(), mic.begin() + n); }
  void clientVoice(int32_t id, const int16_t*, uint32_t n, uint32_t) override {
    voices.emplace_back(id, n);
  }
  bool clientTalking() override { return false; }
  float takeMicPeak() override { return 0; }
  float takeClientPeak() override { return 0; }
  std::string micListBlob() override { return micList; }
  void setMicDevice(const std::string& s) override { note("setMicDevice(" + s + ")"); }
  std::string outListBlob() override { return outList; }
  void setOutputDevice(const std::string& s) override { note("setOutputDevice(" + s + ")"); }

 private:
  void note(const std::string& what) {
    if (onSetting) onSetting(what);
  }
};
