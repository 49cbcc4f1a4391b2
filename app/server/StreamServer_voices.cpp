// Listener voices: Opus decoding of the relay's voice frames, the per-listener voice
// queue at the session rate, and the reset of a voice that stopped.
#include "StreamServer.h"

#include "OpusCodec.h"

#include <cmath>

namespace {

constexpr size_t kOpusScratch = 5760;  // 120 ms at 48000 Hz
constexpr size_t kMinOpusPacket = 2;
constexpr size_t kMaxOpusPacket = 1400;
constexpr uint32_t kMaxVoiceBlock = 8192;
constexpr uint64_t kCompactAfter = 16384;
constexpr uint64_t kStaleVoiceMs = 500;

}  // namespace

bool StreamServer::opusDecode(Conn& c, const char* packet, size_t length) {
  opusSamples_ = 0;
  if (length < kMinOpusPacket || length > kMaxOpusPacket) return false;
  if (!c.opusDecoder) {
    c.opusDecoder = OpusVoiceDecoder::create();
    if (!c.opusDecoder) return false;  // the next packet tries again
  }
  opusScratch_.resize(kOpusScratch);
  size_t n = c.opusDecoder->decode(reinterpret_cast<const unsigned char*>(packet), length,
                                   opusScratch_.data(), kOpusScratch);
  if (n == 0) return false;
  opusSamples_ = static_cast<uint32_t>(n);
  return true;
}

void StreamServer::queueVoice(Conn& c, const int16_t* samples, uint32_t count, uint32_t rate) {
  if (count == 0 || count > kMaxVoiceBlock || rate < 8000 || rate > 192000) return;
  auto sessionRate = static_cast<uint64_t>(std::lround(sampleRate.load()));
  if (sessionRate == 0) return;
  if (c.voiceCursor > kCompactAfter) {
    c.voiceBuffer.erase(c.voiceBuffer.begin(),
                        c.voiceBuffer.begin() + static_cast<std::ptrdiff_t>(c.voiceCursor));
    c.voiceCursor = 0;
  }
  // Picking, not interpolation: cheap, and good enough for voice.
  for (uint64_t k = 0;; ++k) {
    uint64_t from = k * rate / sessionRate;
    if (from >= count) break;
    c.voiceBuffer.push_back(static_cast<float>(samples[from]) / 32768.0f);
  }
  uint64_t now = nowMs();
  c.lastVoice = now == 0 ? 1 : now;
  uint64_t waiting = c.voiceBuffer.size() - c.voiceCursor;
  if (waiting > sessionRate / 2) c.voiceCursor = c.voiceBuffer.size() - sessionRate / 10;
}

void StreamServer::dropVoice(Conn& c) {
  c.voiceBuffer.clear();
  c.voiceCursor = 0;
  c.voicePrimed = false;
  c.lastVoice = 0;
}

void StreamServer::staleVoicesStep() {
  uint64_t now = nowMs();
  for (Conn& c : conns_) {
    if (c.lastVoice != 0 && now - c.lastVoice > kStaleVoiceMs) dropVoice(c);
  }
}
