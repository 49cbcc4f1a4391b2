/*
 * Turns a block of sound into WebSocket frames appended to a listener's output. Shared PCM blocks
 * are packed once per format and copied from a cache, while frames meant for one peer are packed
 * directly. AAC peers carry an encoder and leftover samples from block to block, so their packets
 * need not line up with blocks. newBlock has to run before each new shared block, or the cached
 * bytes of the previous one go out again.
 */
#include "SoundDelivery.h"

#include "AacEncoder.h"
#include "SoundBlock.h"
#include "WsFrame.h"

#include <algorithm>
#include <cmath>

namespace {

size_t cacheIndex(int32_t format) {
  return format == SoundDelivery::kFormatF32 ? 0 : format == SoundDelivery::kFormatS24 ? 1 : 2;
}

}  // namespace

// Defined here because destroying the unique_ptr needs the complete AacEncoder, which the header
// only declares.
SoundDelivery::Peer::Peer() = default;
SoundDelivery::Peer::~Peer() = default;
SoundDelivery::Peer::Peer(Peer&&) noexcept = default;
SoundDelivery::Peer& SoundDelivery::Peer::operator=(Peer&&) noexcept = default;

int32_t SoundDelivery::formatNamed(const std::string& value) {
  if (value == "f32") return kFormatF32;
  if (value == "s16") return kFormatS16;
  if (value == "aac") return kFormatAac;
  return kFormatS24;
}

// At a rate of 48000 the reserve is 2400 frames, so queued voices give 0 below 3424 frames and a
// full 1024 from there on.
uint32_t SoundDelivery::silentFrames(bool micLive, uint32_t micAvailable,
                                     uint64_t largestVoiceQueue, double rate) {
  if (micLive) return micAvailable < 256 ? 0 : std::min(micAvailable, kBlockFrames);
  auto reserve = static_cast<uint64_t>(rate / 20);
  if (largestVoiceQueue < kBlockFrames + reserve) return 0;
  return static_cast<uint32_t>(std::min<uint64_t>(largestVoiceQueue - reserve, kBlockFrames));
}

void SoundDelivery::newBlock() {
  for (std::string& cache : cache_) cache.clear();
}

void SoundDelivery::deliver(Peer& peer, std::string& out, bool shared, const Block& block,
                            double rate) {
  if (peer.format == kFormatAac) {
    sendAac(peer, out, block, rate);
    return;
  }
  if (!shared) {
    pack(out, block, peer.format);
    return;
  }
  std::string& cache = cache_[cacheIndex(peer.format)];
  // A packed frame holds at least its head, so an empty cache means this format is not packed yet.
  if (cache.empty()) pack(cache, block, peer.format);
  out += cache;
}

void SoundDelivery::pack(std::string& out, const Block& b, int32_t format) {
  size_t bytes = SoundBlock::kHeadBytes + size_t(b.count) * SoundBlock::frameBytes(format);
  appendWsFrameHeader(out, 2, bytes);
  SoundBlock::appendHead(out, b.counter, b.flags, b.position, format);
  SoundBlock::appendPcm(out, b.frames, b.count, format, dither_);
}

// A new rate drops the encoder together with the leftover samples, which belong to the old rate.
// On failure the peer's own format changes, so deliver no longer comes this way for it.
bool SoundDelivery::aacPrepare(Peer& peer, double rate) {
  if (peer.aac && peer.aacRate == rate) return true;
  peer.aac.reset();
  peer.aacInput.clear();
  peer.aacRate = 0.0;
  long r = std::lround(rate);
  if (AacEncoder::rateSupported(static_cast<int>(r))) {
    peer.aac = AacEncoder::create(static_cast<int>(r), 2, 320000);
  }
  if (!peer.aac) {
    peer.format = kFormatS16;
    return false;
  }
  peer.aacRate = rate;
  return true;
}

void SoundDelivery::sendAac(Peer& peer, std::string& out, const Block& b, double rate) {
  // The format is already 16-bit here, so the current block still goes out.
  if (!aacPrepare(peer, rate)) {
    pack(out, b, peer.format);
    return;
  }
  peer.aacInput.insert(peer.aacInput.end(), b.frames, b.frames + size_t(b.count) * 2);
  const int packetFrames = peer.aac->frameSize();
  std::vector<std::string> packets;
  size_t used = 0;
  // Encodes whole packets only: with packets of 1024 frames, 1500 waiting frames give one packet
  // and leave 476 for the next block.
  while (peer.aacInput.size() - used >= size_t(packetFrames) * 2) {
    if (!peer.aac->encode(peer.aacInput.data() + used, packetFrames, packets)) break;
    used += size_t(packetFrames) * 2;
  }
  peer.aacInput.erase(peer.aacInput.begin(),
                      peer.aacInput.begin() + static_cast<std::ptrdiff_t>(used));
  std::string payload;
  for (const std::string& p : packets) {
    if (p.empty() || p.size() > 65534) continue;
    // Each packet follows its length in two bytes, low byte first: 300 is written as 44, 1.
    payload += static_cast<char>(p.size() & 0xFF);
    payload += static_cast<char>(p.size() >> 8);
    payload += p;
  }
  // Nothing is sent, not even a head, while the samples do not yet fill a packet.
  if (payload.empty()) return;
  appendWsFrameHeader(out, 2, SoundBlock::kHeadBytes + payload.size());
  SoundBlock::appendHead(out, b.counter, b.flags, b.position, kFormatAac);
  out += payload;
}
