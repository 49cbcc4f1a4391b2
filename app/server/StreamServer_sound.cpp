// Sound blocks to listeners: the mix ring cut into blocks, the studio microphone mixed
// in, ducking under listeners' voices, personal mixes, the formats (32-bit float,
// 24-bit, dithered 16-bit, AAC), Opus voice frames for the relay, and blocks of
// silence that carry talk while the studio sends no sound.
#include "StreamServer.h"

#include "AacEncoder.h"
#include "SoundBlock.h"

#include "OpusCodec.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr uint32_t kBlockFrames = 1024;
constexpr size_t kMaxPending = 524287;
constexpr uint64_t kSoundRecentMs = 60;
constexpr uint64_t kTalkingHoldMs = 600;
constexpr float kTalkingRms = 0.08f;
constexpr float kDuckLow = 0.4f;
// A pass never sends more silent blocks than this, however full a voice queue is.
constexpr int kMaxSilentBlocks = 64;

size_t cacheIndex(int32_t format) { return format == 0 ? 0 : format == 256 ? 1 : 2; }

float rms(const float* s, uint32_t n) {
  double sum = 0.0;
  for (uint32_t i = 0; i < n; ++i) sum += double(s[i]) * s[i];
  return n ? static_cast<float>(std::sqrt(sum / n)) : 0.0f;
}

}  // namespace

bool StreamServer::anyRtc() const {
  for (const Conn& c : conns_) {
    if (!c.dead && c.rtc) return true;
  }
  return false;
}

void StreamServer::studioSoundStep() {
  bool signedIn = accountState.load() == 2;
  // A sign-out takes every listener down to 16-bit and drops the voices they sent.
  uint32_t version = accountVersion.load();
  if (version != soundAccountVersion_) {
    soundAccountVersion_ = version;
    if (!signedIn) {
      for (Conn& c : conns_) {
        if (!c.soundPeer()) continue;
        c.soundFormat = kFormatS16;
        dropVoice(c);
      }
    }
  }
  bool send = listeners_ > 0 && signedIn;
  double rate = sampleRate.load();
  while (mixRead < mixWritten) {
    auto n = static_cast<uint32_t>(std::min<uint64_t>(kBlockFrames, mixWritten - mixRead));
    uint32_t blockFlags = (musicPlaying_ ? SoundBlock::kPlaying : 0u) |
                          (flagsInEffect & SoundBlock::kPositionValid);
    if (switchPending && mixRead >= switchFrame) {
      blockFlags |= SoundBlock::kSwitchMark;
      switchPending = false;
    }
    if (send) {
      blockBuffer_.resize(size_t(n) * 2);
      for (uint32_t i = 0; i < n; ++i) {
        size_t slot = (mixRead + i) % kRingFrames;
        blockBuffer_[2 * i] = mixRing[2 * slot];
        blockBuffer_[2 * i + 1] = mixRing[2 * slot + 1];
      }
      double pos = positionInEffect;
      if (flagsInEffect & 1u) {
        pos += static_cast<double>(static_cast<int64_t>(mixRead - anchorFrame)) / rate;
      }
      bool micApart = false;
      if (!musicPlaying_ && talkback && talkback->micLive()) {
        uint32_t available = talkback->micAvailable();
        if (!micPrimed && available >= static_cast<uint32_t>(rate * 0.03) + n) micPrimed = true;
        if (micPrimed) {
          micApart = addMic(blockBuffer_.data(), n, std::min(available, n));
          if (available < n) micPrimed = false;
        }
      }
      emitBlock(static_cast<uint32_t>(mixRead), blockFlags, pos, blockBuffer_.data(), n, micApart);
    }
    mixRead += n;
  }
}

void StreamServer::micVoiceBlocksStep() {
  bool signedIn = accountState.load() == 2;
  bool micLive = talkback && talkback->micLive();
  if (listeners_ == 0 || musicPlaying_) {
    micPrimed = false;
    if (micLive) talkback->micSkip(talkback->micAvailable());
    if (listeners_ == 0) {
      for (Conn& c : conns_) dropVoice(c);
    }
    return;
  }
  double rate = sampleRate.load();
  if (nowMs() - lastSound <= kSoundRecentMs) {
    if (micLive && signedIn) {
      uint32_t available = talkback->micAvailable();
      auto keep = static_cast<uint32_t>(rate * 2 / 100);
      if (available > static_cast<uint32_t>(rate * 12 / 100)) talkback->micSkip(available - keep);
    }
    return;
  }
  if (!signedIn) return;
  auto reserve = static_cast<uint64_t>(rate / 20);
  for (int i = 0; i < kMaxSilentBlocks; ++i) {
    uint32_t n = 0;
    if (micLive) {
      uint32_t available = talkback->micAvailable();
      if (available < 256) break;
      n = std::min(available, kBlockFrames);
    } else {
      uint64_t largest = 0;
      // Dead connections are skipped by the blocks below, so their queues never shrink.
      for (const Conn& c : conns_) {
        if (c.dead || !c.soundPeer()) continue;
        largest = std::max<uint64_t>(largest, c.voiceBuffer.size() - c.voiceCursor);
      }
      if (largest < kBlockFrames + reserve) break;
      n = static_cast<uint32_t>(std::min<uint64_t>(largest - reserve, kBlockFrames));
    }
    emitSilence(n, micLive);
  }
}

void StreamServer::emitSilence(uint32_t count, bool withMic) {
  blockBuffer_.assign(size_t(count) * 2, 0.0f);
  bool micApart = withMic && addMic(blockBuffer_.data(), count, count);
  uint32_t blockFlags = (musicPlaying_ ? SoundBlock::kPlaying : 0u) |
                        (flagsInEffect & SoundBlock::kPositionValid);
  emitBlock(static_cast<uint32_t>(mixWritten), blockFlags, positionInEffect, blockBuffer_.data(),
            count, micApart);
}

bool StreamServer::addMic(float* frames, uint32_t count, uint32_t available) {
  monoScratch_.assign(count, 0.0f);
  if (talkback && available > 0) talkback->micRead(monoScratch_.data(), std::min(available, count));
  float peak = 0.0f;
  for (float s : monoScratch_) peak = std::max(peak, std::fabs(s));
  float level = rms(monoScratch_.data(), count);
  if (level > std::max(2.5f * micNoiseFloor_, 0.004f)) {
    micPeakHold_ = std::max(micPeakHold_ * 0.985f, peak);
    float target = std::clamp(0.6f / std::max(0.001f, micPeakHold_), 0.8f, 6.0f);
    micGain_ += (target - micGain_) * (target > micGain_ ? 0.04f : 0.5f);
  }
  micNoiseFloor_ = level < micNoiseFloor_ ? level : micNoiseFloor_ + (level - micNoiseFloor_) * 0.01f;
  for (uint32_t j = 0; j < count; ++j) {
    float g = prevMicGain_ + (micGain_ - prevMicGain_) * static_cast<float>(j) / float(count);
    monoScratch_[j] = std::tanh(monoScratch_[j] * g);
  }
  prevMicGain_ = micGain_;
  // A relay gets the microphone with the voices, apart from the music it mixes itself.
  if (anyRtc()) {
    micBlock_ = monoScratch_;
    return true;
  }
  for (uint32_t j = 0; j < count; ++j) {
    frames[2 * j] += monoScratch_[j];
    frames[2 * j + 1] += monoScratch_[j];
  }
  return false;
}

// Takes this block's share of every listener's voice into its copy and the voice mix.
bool StreamServer::takeVoices(uint32_t count) {
  double rate = sampleRate.load();
  auto prime = static_cast<uint64_t>(rate * 0.05) + count;
  uint64_t now = nowMs();
  voiceMix_.assign(count, 0.0f);
  bool any = false;
  for (Conn& c : conns_) {
    c.voiceThisBlock = false;
    if (c.dead || !c.soundPeer()) continue;
    uint64_t available = c.voiceBuffer.size() - c.voiceCursor;
    if (!c.voicePrimed) {
      if (available < prime) continue;
      c.voicePrimed = true;
    }
    auto take = static_cast<uint32_t>(std::min<uint64_t>(available, count));
    c.blockCopy.assign(count, 0.0f);
    if (take) std::memcpy(c.blockCopy.data(), c.voiceBuffer.data() + c.voiceCursor, take * 4);
    c.voiceCursor += take;
    if (available < count) c.voicePrimed = false;
    c.voiceThisBlock = true;
    any = true;
    for (uint32_t i = 0; i < count; ++i) voiceMix_[i] += c.blockCopy[i];
    if (rms(c.blockCopy.data(), count) > kTalkingRms) c.talkingUntil = now + kTalkingHoldMs;
  }
  return any;
}

void StreamServer::duck(float* frames, uint32_t count, uint32_t blockFlags, bool always) {
  bool anyVoice = false;
  bool talking = false;
  uint64_t now = nowMs();
  for (const Conn& c : conns_) {
    if (!c.voiceThisBlock) continue;
    anyVoice = true;
    if (c.talkingUntil > now) talking = true;
  }
  if (!always && !anyVoice && duckGain_ >= 0.999f) {
    duckGain_ = 1.0f;
    return;
  }
  float target = (blockFlags & SoundBlock::kPlaying) && talking ? kDuckLow : 1.0f;
  float step = 1.0f / (0.08f * static_cast<float>(sampleRate.load()));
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

// Without voices (or a microphone kept apart) every sound peer gets the same block,
// packed once per format. Otherwise each listener gets its personal mix (everyone's
// voice but its own), fan feeds the studio alone, and a relay's control link the music
// alone plus the voices as Opus frames.
void StreamServer::emitBlock(uint32_t counter, uint32_t blockFlags, double position,
                             float* frames, uint32_t count, bool micApart) {
  bool rtc = micApart || anyRtc();
  bool mic = micApart && micBlock_.size() >= count;
  bool voices = takeVoices(count);
  duck(frames, count, blockFlags, rtc);
  bool extra = voices || mic;
  // With a relay present, personal mixes only when a listener of our own mixes.
  bool someoneMixes = !rtc;
  for (const Conn& c : conns_) {
    if (c.live() && c.listener() && !c.rtc) someoneMixes = true;
  }
  if (!extra || !someoneMixes) {
    sendBlock(counter, blockFlags, position, frames, count);
  } else {
    std::vector<float>& mine = personalMix_;
    for (Conn& c : conns_) {
      if (c.dead || !c.soundPeer() || c.unsent() > kMaxPending) continue;
      if (c.fanFeed()) {
        deliver(c, false, counter, blockFlags | SoundBlock::kStudioOnly, position, frames, count);
      } else if (c.rtc) {
        deliver(c, false, counter, blockFlags, position, frames, count);
      } else {
        mine.resize(size_t(count) * 2);
        for (uint32_t i = 0; i < count; ++i) {
          float v = voiceMix_[i] - (c.voiceThisBlock ? c.blockCopy[i] : 0.0f);
          if (mic) v += micBlock_[i];
          mine[2 * i] = frames[2 * i] + v;
          mine[2 * i + 1] = frames[2 * i + 1] + v;
        }
        deliver(c, false, counter, blockFlags, position, mine.data(), count);
      }
    }
  }
  if (!extra) return;
  for (Conn& c : conns_) {
    if (c.dead || !c.rtc) continue;
    monoScratch_.resize(count);
    for (uint32_t i = 0; i < count; ++i) {
      monoScratch_[i] = voiceMix_[i] - (c.voiceThisBlock ? c.blockCopy[i] : 0.0f);
      if (mic) monoScratch_[i] += micBlock_[i];
    }
    rtcVoice(c, monoScratch_.data(), count);
  }
}

void StreamServer::sendBlock(uint32_t counter, uint32_t blockFlags, double position,
                             const float* frames, uint32_t count) {
  for (std::string& cache : blockCache_) cache.clear();
  for (Conn& c : conns_) {
    if (c.dead || !c.soundPeer() || c.control || c.unsent() > kMaxPending) continue;
    deliver(c, true, counter, blockFlags, position, frames, count);
  }
}

void StreamServer::deliver(Conn& c, bool cached, uint32_t counter, uint32_t blockFlags,
                           double position, const float* frames, uint32_t count) {
  if (!sharing.load()) return;
  if (c.soundFormat == kFormatAac) {
    sendAac(c, counter, blockFlags, position, frames, count);
    return;
  }
  if (!cached) {
    packBlock(c.output, counter, blockFlags, position, frames, count, c.soundFormat);
    return;
  }
  std::string& cache = blockCache_[cacheIndex(c.soundFormat)];
  if (cache.empty()) packBlock(cache, counter, blockFlags, position, frames, count, c.soundFormat);
  c.output += cache;
}

void StreamServer::packBlock(std::string& out, uint32_t counter, uint32_t blockFlags,
                             double position, const float* frames, uint32_t count,
                             int32_t format) {
  size_t bytes = SoundBlock::kHeadBytes + size_t(count) * SoundBlock::frameBytes(format);
  appendWsFrameHeader(out, 2, bytes);
  SoundBlock::appendHead(out, counter, blockFlags, position, format);
  SoundBlock::appendPcm(out, frames, count, format, dither_);
}

bool StreamServer::aacPrepare(Conn& c) {
  double rate = sampleRate.load();
  if (c.aac && c.aacRate == rate) return true;
  c.aac.reset();
  c.aacInput.clear();
  c.aacRate = 0.0;
  long r = std::lround(rate);
  if (AacEncoder::rateSupported(static_cast<int>(r))) {
    c.aac = AacEncoder::create(static_cast<int>(r), 2, 320000);
  }
  if (!c.aac) {
    c.soundFormat = kFormatS16;
    return false;
  }
  c.aacRate = rate;
  return true;
}

void StreamServer::sendAac(Conn& c, uint32_t counter, uint32_t blockFlags, double position,
                           const float* frames, uint32_t count) {
  if (!aacPrepare(c)) {
    packBlock(c.output, counter, blockFlags, position, frames, count, c.soundFormat);
    return;
  }
  c.aacInput.insert(c.aacInput.end(), frames, frames + size_t(count) * 2);
  const int packetFrames = c.aac->frameSize();
  std::vector<std::string> packets;
  size_t used = 0;
  while (c.aacInput.size() - used >= size_t(packetFrames) * 2) {
    if (!c.aac->encode(c.aacInput.data() + used, packetFrames, packets)) break;
    used += size_t(packetFrames) * 2;
  }
  c.aacInput.erase(c.aacInput.begin(), c.aacInput.begin() + static_cast<std::ptrdiff_t>(used));
  std::string payload;
  for (const std::string& p : packets) {
    if (p.empty() || p.size() > 65534) continue;
    payload += static_cast<char>(p.size() & 0xFF);
    payload += static_cast<char>(p.size() >> 8);
    payload += p;
  }
  if (payload.empty()) return;
  appendWsFrameHeader(c.output, 2, SoundBlock::kHeadBytes + payload.size());
  SoundBlock::appendHead(c.output, counter, blockFlags, position, kFormatAac);
  c.output += payload;
}

void StreamServer::rtcVoice(Conn& c, const float* mono, uint32_t count) {
  if (count < 2) return;
  if (!c.opusEncoder) {
    c.opusEncoder = OpusVoiceEncoder::create(48000);
    if (!c.opusEncoder) {
      c.rtc = false;
      return;
    }
  }
  // Linear interpolation over [last sample of the previous block, this block].
  double step = sampleRate.load() / 48000.0;
  double pos = c.resamplePos;
  while (pos < count) {
    auto idx = static_cast<uint32_t>(pos);
    float frac = static_cast<float>(pos - idx);
    float a = idx == 0 ? c.lastSample : mono[idx - 1];
    float b = mono[idx];
    c.rtcVoice.push_back(std::clamp(a + (b - a) * frac, -1.0f, 1.0f));
    pos += step;
  }
  c.resamplePos = pos - count;
  c.lastSample = mono[count - 1];
  if (c.rtcVoice.size() > 48000) c.rtcVoice.erase(c.rtcVoice.begin(), c.rtcVoice.end() - 4800);
  size_t used = 0;
  unsigned char packet[1500];
  while (c.rtcVoice.size() - used >= OpusVoiceEncoder::kFrame) {
    size_t n = c.opusEncoder->encode(c.rtcVoice.data() + used, packet, sizeof packet);
    used += OpusVoiceEncoder::kFrame;
    if (n == 0) continue;
    appendWsFrameHeader(c.output, 2, 4 + n);
    c.output += "OPUS";
    c.output.append(reinterpret_cast<const char*>(packet), n);
  }
  c.rtcVoice.erase(c.rtcVoice.begin(), c.rtcVoice.begin() + static_cast<std::ptrdiff_t>(used));
}
