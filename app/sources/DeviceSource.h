// One sound source of the app other than the DAW plug-in: the inputs of a sound device,
// the sound of another app, or the test tone ("fake"). It feeds stereo float frames into
// its own ingest client, measures the level, keeps the quiet count behind the "playing"
// transport bit, can resample to a fixed stream rate and can play what it captures on
// the default output (the monitor).
//
// Another app is captured by moving its streams onto a null sink of ours and recording
// that sink's monitor; a loopback from the monitor to the default output keeps it
// audible here unless it is muted locally.
#pragma once

#include "FrameRing.h"
#include "LinearResampler.h"
#include "StreamClient.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace rv {
class AppSoundRouting;
class PulseStream;
class SerialQueue;
class SoundStream;
}  // namespace rv

class DeviceSource {
 public:
  // One capturable app: its identity (process binary, else application name), the
  // name to show, and whether any of its streams plays now.
  struct App {
    std::string bundle;
    std::string name;
    bool playing = false;
    bool operator==(const App&) const = default;
  };

  static constexpr uint32_t kMonitorFrames = 32768;
  static constexpr uint32_t kMaxBlock = 8192;
  static constexpr const char* kSinkPrefix = "ruvostream_app_";

  // App capture goes through `routing` (the process's sound server when null).
  explicit DeviceSource(rv::AppSoundRouting* routing = nullptr);
  ~DeviceSource();
  DeviceSource(const DeviceSource&) = delete;
  DeviceSource& operator=(const DeviceSource&) = delete;

  std::atomic<bool> hearLocally{true};
  std::atomic<float> monitorTarget{0.0f};
  // Wall time in ms since 2001-01-01 of the last block whose peak exceeded 0.003.
  std::atomic<int64_t> lastSoundMs{0};
  int32_t role = 0;
  std::atomic<double> outRate{0.0};

  // "app:<identity>", "fake", or a source (input device) name with its first channel.
  bool start(const std::string& source, int channel);
  bool startApp(const std::string& source);
  void stop();
  bool setLocalMute(bool mute);
  void startMonitor();
  // The common sink of every capture path (one producer thread at a time).
  void feed(const float* left, const float* right, uint32_t n);

  // Read by the controller.
  const std::string& uid() const { return uid_; }
  double rate() const { return rate_; }
  int channel() const { return ch_; }
  const std::string& tapOut() const { return tapOut_; }
  bool tapMuted() const { return tapMuted_; }
  int64_t lastTapMs() const { return lastTapMs_.load(std::memory_order_acquire); }
  // Streams of the captured app that could not be moved onto the capture sink.
  int unmovedStreams() const { return unmoved_.load(); }
  std::shared_ptr<StreamClient> client() const { return client_; }
  std::string captureSink() const { return sinkName_; }

  // Static queries: what can be captured (DeviceSource_apps.cpp).
  static std::vector<App> audioApps();
  static bool appPlaying(const std::string& source);
  static std::string appName(const std::string& source);
  static std::vector<std::string> inputChannels(const std::string& uid);
  static double deviceRate(const std::string& uid);
  static bool isVirtual(const std::string& uid);
  static std::string defaultOutputUID();
  // The app identity rule: identity p belongs to b when equal or p begins with b + ".".
  static bool matchesApp(const std::string& identity, const std::string& bundle);
  // Removes capture sinks and loopbacks that a crashed process of ours left behind,
  // moving their streams to the default output first. Returns how many modules went.
  static int removeStaleModules();

  // Channel choice for a device with `count` input channels and a 1-based `first`
  // request: the two 0-based channels that feed left and right.
  static void pickChannels(uint32_t count, int first, uint32_t& left, uint32_t& right);

 private:
  void setUpClient(double capturedRate, const std::string& source, int channel);
  void recorded(const float* frames, size_t n, uint32_t channels);
  void tapped(const float* frames, size_t n, uint32_t channels);
  void resample(const float* left, const float* right, uint32_t n, uint32_t& outN);
  void fillMonitor(float* out, size_t frames);
  // Moves the stream `fresh` when it is the app's, then rechecks where its streams are.
  void followStreams(uint32_t fresh);
  bool loadLoopback();
  static int removeLeftovers(rv::AppSoundRouting& routing);
  static uint64_t steadyMs();

  // App capture state (the capture sink, its loopback, the streams we moved).
  rv::AppSoundRouting& routing_;
  uint32_t sinkModule_ = UINT32_MAX;
  uint32_t loopModule_ = UINT32_MAX;
  std::string sinkName_;
  std::string appId_;
  std::string tapOut_;
  bool tapMuted_ = false;
  std::atomic<int64_t> lastTapMs_{0};
  std::atomic<bool> allOnSink_{true};
  std::atomic<int> unmoved_{0};
  int watch_ = 0;
  std::unique_ptr<rv::SerialQueue> work_;
  std::mutex movedMutex_;
  std::map<uint32_t, std::string> moved_;  // sink input -> its sink before the move

  // Fed by feed(), played by the monitor stream.
  rv::FrameRing<2> monRing_{kMonitorFrames};
  float monGain_ = 0.0f;
  bool monWait_ = false;
  std::unique_ptr<rv::PulseStream> monQ_;
  std::atomic<bool> monOn_{false};

  std::vector<float> rsL_, rsR_;
  rv::LinearResampler resampleL_, resampleR_;

  std::shared_ptr<StreamClient> client_;
  std::unique_ptr<rv::PulseStream> queue_;  // device input
  std::unique_ptr<rv::SoundStream> tap_;    // what plays on the capture sink
  std::string uid_;
  int ch_ = 1;
  double rate_ = 0.0;
  uint32_t quietBlocks_ = 0;
  std::vector<float> L_, R_;
  std::thread fake_;
  std::atomic<bool> fakeRun_{false};
};
