/*
 * Buffers incoming voices, mixes them block by block and encodes the result as Opus. queue()
 * converts samples to the session rate; for each block beginBlock() must clear the mix before
 * take() adds the voices, and duck() then lowers the stereo frames if take() found someone
 * talking. toRelay() writes WebSocket frames and carries leftover samples to its next call.
 * Decoded samples and the mix sit in shared members that the next packet or block overwrites.
 */
#include "VoiceMix.h"

#include "OpusCodec.h"
#include "WsFrame.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr size_t kOpusScratch = 5760;  // 120 ms at 48000 Hz
constexpr size_t kMinOpusPacket = 2;
constexpr size_t kMaxOpusPacket = 1400;
constexpr uint32_t kMaxVoiceBlock = 8192;
constexpr uint64_t kCompactAfter = 16384;
constexpr uint64_t kStaleVoiceMs = 500;
constexpr uint64_t kTalkingHoldMs = 600;
constexpr float kTalkingRms = 0.08f;
constexpr float kDuckLow = 0.4f;

float rms(const float* s, uint32_t n) {
  double sum = 0.0;
  for (uint32_t i = 0; i < n; ++i) sum += double(s[i]) * s[i];
  return n ? static_cast<float>(std::sqrt(sum / n)) : 0.0f;
}

}  // namespace

VoiceMix::Voice::Voice() = default;
VoiceMix::Voice::~Voice() = default;
VoiceMix::Voice::Voice(Voice&&) noexcept = default;
VoiceMix::Voice& VoiceMix::Voice::operator=(Voice&&) noexcept = default;

void VoiceMix::queue(Voice& v, const int16_t* samples, uint32_t count, uint32_t rate,
                     double sessionRate, uint64_t now) {
  if (count == 0 || count > kMaxVoiceBlock || rate < 8000 || rate > 192000) return;
  auto session = static_cast<uint64_t>(std::lround(sessionRate));
  if (session == 0) return;
  if (v.cursor > kCompactAfter) {
    v.buffer.erase(v.buffer.begin(), v.buffer.begin() + static_cast<std::ptrdiff_t>(v.cursor));
    v.cursor = 0;
  }
  // Picking, not interpolation: cheap, and good enough for voice.
  for (uint64_t k = 0;; ++k) {
    // At 24000 Hz into 48000 the indices run 0, 0, 1, 1, so each sample is used twice.
    uint64_t from = k * rate / session;
    if (from >= count) break;
    v.buffer.push_back(static_cast<float>(samples[from]) / 32768.0f);
  }
  // Zero means no voice, so a time of 0 is stored as 1.
  v.lastVoice = now == 0 ? 1 : now;
  uint64_t waiting = v.buffer.size() - v.cursor;
  // With over half a second waiting, playback jumps to the newest tenth, which bounds the delay:
  // at 48000 Hz more than 24000 samples become 4800.
  if (waiting > session / 2) v.cursor = v.buffer.size() - session / 10;
}

void VoiceMix::drop(Voice& v) {
  v.buffer.clear();
  v.cursor = 0;
  v.primed = false;
  v.lastVoice = 0;
}

bool VoiceMix::stale(const Voice& v, uint64_t now) {
  return v.lastVoice != 0 && now - v.lastVoice > kStaleVoiceMs;
}

bool VoiceMix::decode(Voice& v, const char* packet, size_t length) {
  opusSamples_ = 0;
  if (length < kMinOpusPacket || length > kMaxOpusPacket) return false;
  if (!v.decoder) {
    v.decoder = OpusVoiceDecoder::create();
    if (!v.decoder) return false;  // the next packet tries again
  }
  opusScratch_.resize(kOpusScratch);
  size_t n = v.decoder->decode(reinterpret_cast<const unsigned char*>(packet), length,
                               opusScratch_.data(), kOpusScratch);
  if (n == 0) return false;
  opusSamples_ = static_cast<uint32_t>(n);
  return true;
}

void VoiceMix::beginBlock(uint32_t count) {
  mix_.assign(count, 0.0f);
  anyVoice_ = false;
  talking_ = false;
}

// Takes this block's share of the voice into its copy and the mix. A voice starts only
// with 50 ms in hand and pauses again when it runs dry.
bool VoiceMix::take(Voice& v, uint32_t count, double rate, uint64_t now) {
  v.thisBlock = false;
  // At 48000 Hz and 512 frames this is 2400 + 512 = 2912 samples.
  auto prime = static_cast<uint64_t>(rate * 0.05) + count;
  uint64_t available = v.buffer.size() - v.cursor;
  if (!v.primed) {
    if (available < prime) return false;
    v.primed = true;
  }
  auto take = static_cast<uint32_t>(std::min<uint64_t>(available, count));
  v.blockCopy.assign(count, 0.0f);
  if (take) std::memcpy(v.blockCopy.data(), v.buffer.data() + v.cursor, take * 4);
  v.cursor += take;
  // The short block was padded with silence; the voice must now build up its reserve again.
  if (available < count) v.primed = false;
  v.thisBlock = true;
  for (uint32_t i = 0; i < count; ++i) mix_[i] += v.blockCopy[i];
  if (rms(v.blockCopy.data(), count) > kTalkingRms) v.talkingUntil = now + kTalkingHoldMs;
  anyVoice_ = true;
  if (v.talkingUntil > now) talking_ = true;
  return true;
}

void VoiceMix::duck(float* frames, uint32_t count, bool playing, bool always, double rate) {
  // Skipped once the gain is back near 1; until then the fade continues even without voices.
  if (!always && !anyVoice_ && duckGain_ >= 0.999f) {
    duckGain_ = 1.0f;
    return;
  }
  float target = playing && talking_ ? kDuckLow : 1.0f;
  // A full swing would take 80 ms: at 48000 Hz the step is 1/3840, so falling from 1 to 0.4 takes
  // about 2304 frames or 48 ms.
  float step = 1.0f / (0.08f * static_cast<float>(rate));
  for (uint32_t i = 0; i < count; ++i) {
    if (duckGain_ < target) {
      duckGain_ = std::min(target, duckGain_ + step);
    } else if (duckGain_ > target) {
      duckGain_ = std::max(target, duckGain_ - step);
    }
    frames[2 * i] *= duckGain_;
    frames[2 * i + 1] *= duckGain_;
  }
}

void VoiceMix::levelMic(float* mono, uint32_t count) {
  float peak = 0.0f;
  for (uint32_t j = 0; j < count; ++j) peak = std::max(peak, std::fabs(mono[j]));
  float level = rms(mono, count);
  // The gain moves when the block stands out from the noise floor, so pauses do not turn the noise
  // up.
  if (level > std::max(2.5f * micNoiseFloor_, 0.004f)) {
    micPeakHold_ = std::max(micPeakHold_ * 0.985f, peak);
    // A held peak of 0.2 asks for gain 3; 0.05 would ask for 12 and gets 6. The gain falls by half
    // the distance per block but rises by 4%, so loud speech is caught quickly.
    float target = std::clamp(0.6f / std::max(0.001f, micPeakHold_), 0.8f, 6.0f);
    micGain_ += (target - micGain_) * (target > micGain_ ? 0.04f : 0.5f);
  }
  micNoiseFloor_ = level < micNoiseFloor_ ? level : micNoiseFloor_ + (level - micNoiseFloor_) * 0.01f;
  for (uint32_t j = 0; j < count; ++j) {
    // Ramps from the last block's gain to the new one, since a jump at the block edge could click.
    float g = prevMicGain_ + (micGain_ - prevMicGain_) * static_cast<float>(j) / float(count);
    mono[j] = std::tanh(mono[j] * g);
  }
  prevMicGain_ = micGain_;
}

void VoiceMix::resetRelay(Voice& v) {
  v.relayOut.clear();
  v.toRelayRate.reset();
}

bool VoiceMix::toRelay(Voice& v, uint32_t count, const float* mic, double rate, std::string& out) {
  mono_.resize(count);
  for (uint32_t i = 0; i < count; ++i) {
    mono_[i] = others(v, i);
    if (mic) mono_[i] += mic[i];
  }
  if (count < 2) return true;
  if (!v.encoder) {
    v.encoder = OpusVoiceEncoder::create(48000);
    if (!v.encoder) return false;
  }
  size_t from = v.relayOut.size();
  v.toRelayRate.run(mono_.data(), count, rate / 48000.0, v.relayOut);
  for (size_t i = from; i < v.relayOut.size(); ++i) v.relayOut[i] = std::clamp(v.relayOut[i], -1.0f, 1.0f);
  // More than a second of backlog is cut to the newest 0.1 s.
  if (v.relayOut.size() > 48000) v.relayOut.erase(v.relayOut.begin(), v.relayOut.end() - 4800);
  size_t used = 0;
  unsigned char packet[1500];
  while (v.relayOut.size() - used >= OpusVoiceEncoder::kFrame) {
    size_t n = v.encoder->encode(v.relayOut.data() + used, packet, sizeof packet);
    used += OpusVoiceEncoder::kFrame;
    // The frame already counts as used, so a failed encode loses it but cannot stall the loop.
    if (n == 0) continue;
    // Opcode 2 is a binary frame; the length includes the four tag bytes.
    appendWsFrameHeader(out, 2, 4 + n);
    out += "OPUS";
    out.append(reinterpret_cast<const char*>(packet), n);
  }
  v.relayOut.erase(v.relayOut.begin(), v.relayOut.begin() + static_cast<std::ptrdiff_t>(used));
  return true;
}
