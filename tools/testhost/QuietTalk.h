// A talkback without devices: the microphone never captures, no voices play, lists
// are empty. Enough for the server to offer talk the way the app does.
#pragma once

#include "TalkSink.h"

#include <atomic>

class QuietTalk : public TalkSink {
 public:
  bool micOn() override { return on_.load(); }
  bool micLive() override { return false; }
  void setMicOn(bool on) override { on_.store(on); }
  void setGate(bool) override {}
  void setRate(double) override {}
  uint32_t micAvailable() override { return 0; }
  void micRead(float*, uint32_t) override {}
  void micSkip(uint32_t) override {}
  void clientVoice(int32_t, const int16_t*, uint32_t, uint32_t) override {}
  bool clientTalking() override { return false; }
  float takeMicPeak() override { return 0.0f; }
  float takeClientPeak() override { return 0.0f; }
  std::string micListBlob() override { return "\n"; }
  void setMicDevice(const std::string&) override {}
  std::string outListBlob() override { return "\n"; }
  void setOutputDevice(const std::string&) override {}

 private:
  std::atomic<bool> on_{false};
};
