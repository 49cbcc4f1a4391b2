// What capturing another app's sound needs of the sound server: every app's playback
// streams and the sink each plays on, a capture sink of ours whose monitor is recorded,
// a loopback that keeps that sink audible on an output, and moving streams between
// sinks. PulseAppSoundRouting does it with PulseAudio modules; tests use a fake.
#pragma once

#include "SoundStream.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace rv {

struct PlaybackStream {
  uint32_t index = 0;
  std::string sink;      // the name of the sink it plays on, "" when unknown
  std::string identity;  // the app: its process binary, else its application name
  std::string pid;       // its process id as the app reported it
  bool corked = false;
};

enum class StreamEvent { New, Change, Remove };

class AppSoundRouting {
 public:
  using Frames = std::function<void(const float* frames, size_t n, uint32_t channels)>;

  virtual ~AppSoundRouting() = default;

  // False when the sound server cannot be reached.
  virtual bool ready() = 0;
  virtual std::vector<PlaybackStream> streams() = 0;
  virtual std::string defaultOutput() = 0;
  virtual bool hasSink(const std::string& sink) = 0;
  // The sink's sample rate, 0 when unknown.
  virtual uint32_t sinkRate(const std::string& sink) = 0;

  // A stereo sink of ours that plays nowhere, named `sink`; the handle to remove it by.
  virtual std::optional<uint32_t> addCaptureSink(const std::string& sink, uint32_t rate) = 0;
  // Plays the sink's monitor on `output`; the handle to remove it by.
  virtual std::optional<uint32_t> addLoopback(const std::string& sink, const std::string& output) = 0;
  virtual bool remove(uint32_t handle) = 0;
  virtual bool moveStream(uint32_t index, const std::string& sink) = 0;

  // fn(event, stream index), on the sound server's thread, for every change of a playback
  // stream until unwatch(id), which returns once no call of fn is under way.
  virtual int watchStreams(std::function<void(StreamEvent, uint32_t)> fn) = 0;
  virtual void unwatch(int id) = 0;

  // Records what plays on the sink (stereo float at `rate`) into onRecord on the sound
  // server's thread; null when the recording cannot start.
  virtual std::unique_ptr<SoundStream> recordSink(const std::string& sink, uint32_t rate, Frames onRecord,
                                                  std::function<void()> onFailed) = 0;

  // Removes the capture sinks and loopbacks named `prefix` + pid whose process has ended
  // (a crash left them), moving their streams to the default output first. Returns how
  // many went.
  virtual int removeLeftovers(const std::string& prefix) = 0;
};

}  // namespace rv
