// A record or playback stream of 32-bit float frames on the process's sound-server
// connection. The frame callbacks run on the connection's thread; they must only copy
// into rings, touch atomics or take short locks. A stream that dies (its device
// vanished, the server went away) reports it once through onFailed.
#pragma once

#include "Pulse.h"
#include "SoundStream.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct pa_stream;

namespace rv {

class PulseStream : public SoundStream {
 public:
  struct Options {
    bool record = true;
    std::string device;           // sink or source name; "" = the server's default
    uint32_t rate = 48000;
    uint32_t channels = 2;
    bool deviceChannels = false;  // take the device's own channel count and layout
    uint32_t blockFrames = 512;   // fragment size (record) or request size (playback)
    std::string name = "RuvoStream";
    std::function<void(const float* frames, size_t n, uint32_t channels)> onRecord;  // interleaved
    std::function<void(float* frames, size_t n, uint32_t channels)> onPlay;  // fill n frames
    std::function<void()> onFailed;
  };

  // A running stream, or null when it could not be made or did not start in time.
  static std::unique_ptr<PulseStream> open(Pulse& pulse, Options options);
  ~PulseStream() override;
  PulseStream(const PulseStream&) = delete;
  PulseStream& operator=(const PulseStream&) = delete;

  uint32_t rate() const { return rate_; }
  uint32_t channels() const { return channels_; }

 private:
  PulseStream(Pulse& pulse, Options options) : pulse_(pulse), options_(std::move(options)) {}
  static void onState(pa_stream* s, void* self);
  static void onRead(pa_stream* s, size_t bytes, void* self);
  static void onWrite(pa_stream* s, size_t bytes, void* self);

  Pulse& pulse_;
  Options options_;
  pa_stream* stream_ = nullptr;
  uint32_t rate_ = 0;
  uint32_t channels_ = 0;
  bool failedSent_ = false;
  std::vector<float> playBuf_;
};

}  // namespace rv
