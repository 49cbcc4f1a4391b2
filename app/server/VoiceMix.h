// Listeners' voices: each voice's queue at the session rate, the mix of all voices cut
// block by block (each listener hears everyone but itself), the ducking of the music
// under talk, the studio microphone's level, and the Opus frames to and from the relay.
#pragma once

#include "LinearResampler.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class OpusVoiceEncoder;
class OpusVoiceDecoder;

class VoiceMix {
 public:
  // One listener's voice.
  struct Voice {
    Voice();
    ~Voice();
    Voice(Voice&&) noexcept;
    Voice& operator=(Voice&&) noexcept;

    std::vector<float> buffer;  // at the session rate; played from the cursor
    uint64_t cursor = 0;
    bool primed = false;
    bool thisBlock = false;  // took part in the current block
    std::vector<float> blockCopy;  // its share of the current block
    uint64_t lastVoice = 0;  // when samples last came; 0 = none queued
    uint64_t talkingUntil = 0;
    // The relay's side: Opus both ways, and the resampling to 48000 Hz.
    std::unique_ptr<OpusVoiceEncoder> encoder;
    std::unique_ptr<OpusVoiceDecoder> decoder;
    std::vector<float> relayOut;
    rv::LinearResampler toRelayRate{-1.0};
  };

  // Queues samples at `rate` into the voice at the session rate; a queue grown past half
  // a second drops to its last tenth.
  static void queue(Voice& v, const int16_t* samples, uint32_t count, uint32_t rate,
                    double sessionRate, uint64_t now);
  static void drop(Voice& v);
  // No samples for a while: the voice has stopped.
  static bool stale(const Voice& v, uint64_t now);
  // Decodes one Opus packet from the relay; the samples (48000 Hz) stay until the next.
  bool decode(Voice& v, const char* packet, size_t length);
  const int16_t* decoded() const { return opusScratch_.data(); }
  uint32_t decodedCount() const { return opusSamples_; }

  // One block: `take` every voice that may be heard (a voice that may not is `skip`ped),
  // then duck the music and read each listener's share.
  void beginBlock(uint32_t count);
  static void skip(Voice& v) { v.thisBlock = false; }
  bool take(Voice& v, uint32_t count, double rate, uint64_t now);
  // Lowers the music while a listener talks over playing music; `always` keeps the gain
  // moving even without voices (a relay gets the voices apart from the music).
  void duck(float* frames, uint32_t count, bool playing, bool always, double rate);
  // The block's voices without this listener's own.
  float others(const Voice& v, uint32_t i) const {
    return mix_[i] - (v.thisBlock ? v.blockCopy[i] : 0.0f);
  }

  // The studio microphone's level, followed slowly up and quickly down, in place.
  void levelMic(float* mono, uint32_t count);

  // The relay's voice frames: the block's voices (and the microphone, when given)
  // without the relay's own, resampled to 48000 Hz and appended as "OPUS" frames.
  // False when no encoder can be made.
  bool toRelay(Voice& v, uint32_t count, const float* mic, double rate, std::string& out);
  static void resetRelay(Voice& v);

 private:
  std::vector<float> mix_;
  bool anyVoice_ = false;
  bool talking_ = false;
  float duckGain_ = 1.0f;
  float micGain_ = 1.5f;
  float prevMicGain_ = 1.0f;
  float micPeakHold_ = 0.0f;
  float micNoiseFloor_ = 0.002f;
  std::vector<float> mono_;
  std::vector<int16_t> opusScratch_;
  uint32_t opusSamples_ = 0;
};
