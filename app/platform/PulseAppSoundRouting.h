// App sound capture on PulseAudio (or PipeWire serving its protocol): the capture sink
// is a module-null-sink, the loopback a module-loopback, streams are sink inputs.
#pragma once

#include "AppSoundRouting.h"

namespace rv {

class Pulse;

class PulseAppSoundRouting : public AppSoundRouting {
 public:
  explicit PulseAppSoundRouting(Pulse& pulse) : pulse_(pulse) {}
  // On the process's connection.
  static PulseAppSoundRouting& shared();

  bool ready() override;
  std::vector<PlaybackStream> streams() override;
  std::string defaultOutput() override;
  bool hasSink(const std::string& sink) override;
  uint32_t sinkRate(const std::string& sink) override;
  std::optional<uint32_t> addCaptureSink(const std::string& sink, uint32_t rate) override;
  std::optional<uint32_t> addLoopback(const std::string& sink, const std::string& output) override;
  bool remove(uint32_t handle) override;
  bool moveStream(uint32_t index, const std::string& sink) override;
  int watchStreams(std::function<void(StreamEvent, uint32_t)> fn) override;
  void unwatch(int id) override;
  std::unique_ptr<SoundStream> recordSink(const std::string& sink, uint32_t rate, Frames onRecord,
                                          std::function<void()> onFailed) override;
  int removeLeftovers(const std::string& prefix) override;

 private:
  Pulse& pulse_;
};

}  // namespace rv
