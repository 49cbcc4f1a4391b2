// The studio's talkback: the producer's microphone, whose samples the stream server
// mixes into what listeners hear, and the output on which the listeners' voices play.
// The server reaches it only through TalkSink. Device work (opening and closing
// streams) runs on the talkback's own serial queue, so callers never wait on the
// sound server; the loop thread reads rings, atomics and cached device lists only.
#pragma once

#include "FrameRing.h"
#include "LinearResampler.h"
#include "TalkSink.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace rv {
class PulseStream;
class SerialQueue;
}  // namespace rv

class Talkback : public TalkSink {
 public:
  struct Device {
    std::string uid;
    std::string name;
    bool operator==(const Device&) const = default;
  };
  enum class Scope { Input, Output };

  static constexpr uint32_t kMicRing = 32768;
  static constexpr uint32_t kMix = 65536;
  // Every listener's voice is resampled to this one output rate.
  static constexpr uint32_t kOutRate = 48000;

  Talkback();
  ~Talkback() override;
  Talkback(const Talkback&) = delete;
  Talkback& operator=(const Talkback&) = delete;

  // Called when the microphone cannot be opened for lack of permission (none on this
  // platform's sound server; kept for the app's explanation path).
  std::function<void()> onDenied;

  // TalkSink.
  bool micOn() override { return armed_.load(); }
  bool micLive() override { return on_.load(); }
  void setMicOn(bool on) override;
  void setGate(bool open) override;
  void setRate(double rate) override;
  uint32_t micAvailable() override;
  void micRead(float* destination, uint32_t n) override;
  void micSkip(uint32_t n) override;
  void clientVoice(int32_t listenerId, const int16_t* samples, uint32_t n, uint32_t rate) override;
  bool clientTalking() override;
  float takeMicPeak() override { return micPeak_.exchange(0.0f); }
  float takeClientPeak() override { return clientPeak_.exchange(0.0f); }
  std::string micListBlob() override;
  void setMicDevice(const std::string& setting) override;
  std::string outListBlob() override;
  void setOutputDevice(const std::string& setting) override;

  // On the talkback's queue (also from the app's microphone menu).
  void setDevice(const std::string& setting);

  // Device lists and channel facts (ask the sound server; not for the loop thread).
  static std::vector<Device> devices(Scope scope);
  static std::vector<std::string> inputNames(const std::string& uid);
  static int outputCount(const std::string& uid);
  static void splitMic(const std::string& setting, std::string& uid, int& channel);
  static void splitOut(const std::string& setting, std::string& uid, int& channel);
  static std::string builtInMicIfHeadsetDefault();
  // Where a listener's next voice block goes in the mix: its own cursor while that is
  // 20 to 400 ms ahead of what plays (at `rate`), else 60 ms ahead.
  static uint64_t voiceCursor(uint64_t cursor, uint64_t playPos, uint64_t rate);

  // Waits until the work handed to the talkback's queue so far is done (for tests
  // and an orderly quit).
  void settle();
  // The output position in frames (played so far), for tests.
  uint64_t playPosition();

 private:
  struct Voice {
    uint64_t cursor = 0;  // where this listener's next output frame goes
    uint32_t rate = 0;    // the listener's rate the resampler is set for
    rv::LinearResampler resampler;
  };

  void post(std::function<void()> fn);
  void apply();
  void requestAndStart();
  void startMic();
  void stopCapture();
  void micCallback(const float* frames, size_t n, uint32_t channels, int pick);
  void pushMic(const float* samples, uint32_t n);
  void ensureOutput();
  void outCallback(float* out, size_t frames, uint32_t channels);
  void refreshLists();
  static uint64_t steadyMs();

  bool fake_ = false;
  std::atomic<bool> on_{false};
  std::atomic<bool> armed_{false};
  std::atomic<bool> gate_{true};
  std::atomic<double> rate_{48000.0};
  std::mutex devM_;
  std::string device_;
  std::string outDevice_;
  std::string micLines_;  // cached device lines of the blobs
  std::string outLines_;
  std::atomic<bool> listsDue_{false};
  std::unique_ptr<rv::PulseStream> micQ_;
  std::unique_ptr<rv::PulseStream> outQ_;
  std::thread fakeThread_;
  // Filled by the capture, drained by the stream server's loop.
  rv::FrameRing<1> micRing_{kMicRing};
  std::atomic<float> micPeak_{0.0f};
  std::atomic<float> clientPeak_{0.0f};
  std::vector<float> micScratch_;

  std::mutex mixM_;
  std::unique_ptr<float[]> mix_;
  uint64_t playPos_ = 0;
  std::map<int32_t, Voice> cursors_;
  bool outRunning_ = false;
  bool restartOutput_ = false;
  int outChannel_ = 0;  // first output channel (1-based), 0 = mono on the default layout
  std::vector<float> voiceScratch_;
  std::atomic<int64_t> lastLoud_{INT64_MIN / 2};

  std::unique_ptr<rv::SerialQueue> work_;
};
