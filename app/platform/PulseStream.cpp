/*
 * Opens one libpulse stream and passes its audio to and from the option callbacks. open() connects
 * under the loop's lock, then polls until the stream is ready and records the rate and channel
 * count the server settled on. rate_ doubles as the started flag: while it is 0, recorded data is
 * dropped, and failures are reported by open() returning null and not through onFailed. The
 * destructor detaches the callbacks before it disconnects.
 */
#include "PulseStream.h"

#include <pulse/pulseaudio.h>

#include <chrono>
#include <thread>

namespace rv {

std::unique_ptr<PulseStream> PulseStream::open(Pulse& pulse, Options options) {
  // The channel limit also keeps the count within the uint8_t cast and the channel map below.
  if (!pulse.ready() || options.rate == 0 || options.channels == 0 || options.channels > PA_CHANNELS_MAX)
    return nullptr;
  std::unique_ptr<PulseStream> s(new PulseStream(pulse, std::move(options)));
  const Options& o = s->options_;
  {
    Pulse::Lock lock(pulse);
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, o.rate, uint8_t(o.channels)};
    pa_channel_map map;
    pa_channel_map_init_extend(&map, o.channels, PA_CHANNEL_MAP_DEFAULT);
    s->stream_ = pa_stream_new(pulse.context(), o.name.c_str(), &spec, &map);
    if (!s->stream_) return nullptr;
    pa_stream_set_state_callback(s->stream_, &PulseStream::onState, s.get());
    uint32_t frameBytes = uint32_t(sizeof(float)) * o.channels;
    pa_buffer_attr attr;
    attr.maxlength = uint32_t(-1);
    attr.prebuf = uint32_t(-1);
    // A device that goes away fails the stream rather than moving it elsewhere.
    int flags = PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE;
    if (o.deviceChannels) flags |= PA_STREAM_FIX_CHANNELS;
    const char* dev = o.device.empty() ? nullptr : o.device.c_str();
    int rc;
    if (o.record) {
      attr.fragsize = o.blockFrames * frameBytes;
      attr.tlength = attr.minreq = uint32_t(-1);
      pa_stream_set_read_callback(s->stream_, &PulseStream::onRead, s.get());
      rc = pa_stream_connect_record(s->stream_, dev, &attr, pa_stream_flags_t(flags));
    } else {
      attr.fragsize = uint32_t(-1);
      // With 512 frames of two channels a block is 512 * 8 = 4096 bytes, so the server aims to
      // buffer 12288 bytes, about 32 ms at 48000 Hz, and asks for more in steps of at least 4096.
      attr.tlength = 3 * o.blockFrames * frameBytes;
      attr.minreq = o.blockFrames * frameBytes;
      pa_stream_set_write_callback(s->stream_, &PulseStream::onWrite, s.get());
      rc = pa_stream_connect_playback(s->stream_, dev, &attr, pa_stream_flags_t(flags), nullptr, nullptr);
    }
    if (rc < 0) return nullptr;
  }
  auto end = std::chrono::steady_clock::now() + Pulse::kCallTimeout;
  for (;;) {
    {
      Pulse::Lock lock(pulse);
      pa_stream_state_t state = pa_stream_get_state(s->stream_);
      if (state == PA_STREAM_READY) {
        // With deviceChannels set, the count may differ from the one asked for.
        const pa_sample_spec* got = pa_stream_get_sample_spec(s->stream_);
        s->rate_ = got->rate;
        s->channels_ = got->channels;
        return s;
      }
      if (!PA_STREAM_IS_GOOD(state)) return nullptr;
    }
    if (std::chrono::steady_clock::now() > end) return nullptr;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

PulseStream::~PulseStream() {
  if (!stream_) return;
  // Under the loop's lock no callback runs; after this none will.
  Pulse::Lock lock(pulse_);
  // Cleared first, so that the disconnect below does not reach onState as a failure.
  pa_stream_set_state_callback(stream_, nullptr, nullptr);
  pa_stream_set_read_callback(stream_, nullptr, nullptr);
  pa_stream_set_write_callback(stream_, nullptr, nullptr);
  pa_stream_disconnect(stream_);
  pa_stream_unref(stream_);
}

void PulseStream::onState(pa_stream* s, void* data) {
  auto* self = static_cast<PulseStream*>(data);
  pa_stream_state_t state = pa_stream_get_state(s);
  if ((state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) && !self->failedSent_ &&
      self->rate_ != 0) {
    self->failedSent_ = true;
    if (self->options_.onFailed) self->options_.onFailed();
  }
}

void PulseStream::onRead(pa_stream* s, size_t, void* data) {
  auto* self = static_cast<PulseStream*>(data);
  size_t frameBytes = sizeof(float) * self->channels_;
  while (pa_stream_readable_size(s) > 0) {
    const void* bytes = nullptr;
    size_t n = 0;
    if (pa_stream_peek(s, &bytes, &n) < 0) return;
    if (n == 0) return;
    // A hole (no data) is dropped; frames are whole by the stream's own framing.
    if (bytes && frameBytes && self->options_.onRecord && self->rate_ != 0) {
      self->options_.onRecord(static_cast<const float*>(bytes), n / frameBytes, self->channels_);
    }
    // Holes are dropped too; without this call the next peek would return the same fragment.
    pa_stream_drop(s);
  }
}

void PulseStream::onWrite(pa_stream* s, size_t bytes, void* data) {
  auto* self = static_cast<PulseStream*>(data);
  // Asked from the stream because this can run before open() has set channels_; onPlay may
  // therefore be called before open() returns.
  uint32_t channels = pa_stream_get_sample_spec(s)->channels;
  size_t frames = bytes / (sizeof(float) * channels);
  if (frames == 0) return;
  // Starts as silence, which is what goes out for frames onPlay leaves untouched or when there is
  // no onPlay.
  self->playBuf_.assign(frames * channels, 0.0f);
  if (self->options_.onPlay) self->options_.onPlay(self->playBuf_.data(), frames, channels);
  // No free function is given, so the library copies the data and playBuf_ can be reused.
  pa_stream_write(s, self->playBuf_.data(), frames * channels * sizeof(float), nullptr, 0, PA_SEEK_RELATIVE);
}

}  // namespace rv
