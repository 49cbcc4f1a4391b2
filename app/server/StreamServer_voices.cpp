// Listener voices: what listeners and the relay send in, into the voice mix and the
// talkback, and the reset of a voice that stopped.
#include "StreamServer.h"

#include <cstring>

namespace {

// Little-endian: the loop starts at the highest byte, so 80 BB 00 00 gives 48000. The caller must
// have checked that four bytes exist at that offset.
uint32_t u32At(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int k = 3; k >= 0; --k) v = (v << 8) | static_cast<uint8_t>(s[at + size_t(k)]);
  return v;
}

}  // namespace

bool StreamServer::voiceGateOpen(const Conn& c) const {
  if (c.muted) return false;
  if (talkOverPlay.load()) return true;
  return !musicPlaying_ || c.appClient;
}

void StreamServer::listenerVoice(Conn& c, const std::string& message) {
  if (!talkback_ || accountState.load() != 2) return;
  bool opus = message.compare(0, 4, "OPUS") == 0;
  if (opus) {
    if (!c.control || message.size() <= 4 || !voiceGateOpen(c)) return;
    // The samples land in a buffer of voices_ that the next packet overwrites, so both uses below
    // come before another decode.
    if (!voices_.decode(c.voice, message.data() + 4, message.size() - 4)) return;
    talkback_->clientVoice(c.socket, voices_.decoded(), voices_.decodedCount(), 48000);
    VoiceMix::queue(c.voice, voices_.decoded(), voices_.decodedCount(), 48000, sampleRate.load(),
                    nowMs());
    return;
  }
  if (!c.soundPeer() || message.size() < 10 || !voiceGateOpen(c)) return;
  uint32_t rate = u32At(message, 4);
  // Eight header bytes come before the 16-bit samples; an odd last byte is dropped, so 13 bytes
  // give 2 samples.
  uint32_t n = static_cast<uint32_t>((message.size() - 8) / 2);
  std::vector<int16_t> samples(n);
  std::memcpy(samples.data(), message.data() + 8, size_t(n) * 2);
  talkback_->clientVoice(c.socket, samples.data(), n, rate);
  VoiceMix::queue(c.voice, samples.data(), n, rate, sampleRate.load(), nowMs());
}

void StreamServer::staleVoicesStep() {
  uint64_t now = nowMs();
  for (Conn& c : conns_) {
    // drop() zeroes lastVoice, so a stopped voice is reset once, not on each pass.
    if (VoiceMix::stale(c.voice, now)) VoiceMix::drop(c.voice);
  }
}
