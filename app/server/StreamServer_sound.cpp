// Sound blocks to sound peers: the mix ring cut into blocks, the studio microphone,
// personal mixes from the voice mix, each peer's format through the sound delivery,
// and blocks of silence that carry talk while the studio sends no sound.
#include "StreamServer.h"

#include "SoundBlock.h"

#include <algorithm>

namespace {

constexpr size_t kMaxPending = 524287;
constexpr uint64_t kSoundRecentMs = 60;
// A pass never sends more silent blocks than this, however full a voice queue is.
constexpr int kMaxSilentBlocks = 64;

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
        c.sound.format = SoundDelivery::kFormatS16;
        VoiceMix::drop(c.voice);
      }
    }
  }
  bool send = listeners_ > 0 && signedIn;
  double rate = sampleRate.load();
  while (uint32_t ready = mix_.available()) {
    uint32_t n = std::min(SoundDelivery::kBlockFrames, ready);
    uint64_t at = mix_.read();
    uint32_t blockFlags = (musicPlaying_ ? SoundBlock::kPlaying : 0u) |
                          (flagsInEffect_ & SoundBlock::kPositionValid);
    if (ab_.takeMark(at)) blockFlags |= SoundBlock::kSwitchMark;
    if (send) {
      blockBuffer_.resize(size_t(n) * 2);
      mix_.read(blockBuffer_.data(), n);
      double pos = positionInEffect_;
      if (flagsInEffect_ & 1u) {
        pos += static_cast<double>(static_cast<int64_t>(at - anchorFrame_)) / rate;
      }
      bool micApart = false;
      if (!musicPlaying_ && talkback_ && talkback_->micLive()) {
        uint32_t available = talkback_->micAvailable();
        if (!micPrimed_ && available >= static_cast<uint32_t>(rate * 0.03) + n) micPrimed_ = true;
        if (micPrimed_) {
          micApart = addMic(blockBuffer_.data(), n, std::min(available, n));
          if (available < n) micPrimed_ = false;
        }
      }
      emitBlock(static_cast<uint32_t>(at), blockFlags, pos, blockBuffer_.data(), n, micApart);
    } else {
      mix_.skip(n);
    }
  }
}

void StreamServer::micVoiceBlocksStep() {
  bool signedIn = accountState.load() == 2;
  bool micLive = talkback_ && talkback_->micLive();
  if (listeners_ == 0 || musicPlaying_) {
    micPrimed_ = false;
    if (micLive) talkback_->micSkip(talkback_->micAvailable());
    if (listeners_ == 0) {
      for (Conn& c : conns_) VoiceMix::drop(c.voice);
    }
    return;
  }
  double rate = sampleRate.load();
  if (nowMs() - lastSound_ <= kSoundRecentMs) {
    if (micLive && signedIn) {
      uint32_t available = talkback_->micAvailable();
      auto keep = static_cast<uint32_t>(rate * 2 / 100);
      if (available > static_cast<uint32_t>(rate * 12 / 100)) talkback_->micSkip(available - keep);
    }
    return;
  }
  if (!signedIn) return;
  for (int i = 0; i < kMaxSilentBlocks; ++i) {
    uint32_t available = micLive ? talkback_->micAvailable() : 0;
    uint64_t largest = 0;
    // Dead connections are skipped by the blocks below, so their queues never shrink.
    for (const Conn& c : conns_) {
      if (c.dead || !c.soundPeer() || micLive) continue;
      largest = std::max<uint64_t>(largest, c.voice.buffer.size() - c.voice.cursor);
    }
    uint32_t n = SoundDelivery::silentFrames(micLive, available, largest, rate);
    if (n == 0) break;
    emitSilence(n, micLive);
  }
}

void StreamServer::emitSilence(uint32_t count, bool withMic) {
  blockBuffer_.assign(size_t(count) * 2, 0.0f);
  bool micApart = withMic && addMic(blockBuffer_.data(), count, count);
  uint32_t blockFlags = (musicPlaying_ ? SoundBlock::kPlaying : 0u) |
                        (flagsInEffect_ & SoundBlock::kPositionValid);
  emitBlock(static_cast<uint32_t>(mix_.written()), blockFlags, positionInEffect_, blockBuffer_.data(),
            count, micApart);
}

bool StreamServer::addMic(float* frames, uint32_t count, uint32_t available) {
  micBlock_.assign(count, 0.0f);
  if (talkback_ && available > 0) talkback_->micRead(micBlock_.data(), std::min(available, count));
  voices_.levelMic(micBlock_.data(), count);
  // A relay gets the microphone with the voices, apart from the music it mixes itself.
  if (anyRtc()) return true;
  for (uint32_t j = 0; j < count; ++j) {
    frames[2 * j] += micBlock_[j];
    frames[2 * j + 1] += micBlock_[j];
  }
  return false;
}

// Without voices (or a microphone kept apart) every sound peer gets the same block,
// packed once per format. Otherwise each listener gets its personal mix (everyone's
// voice but its own), fan feeds the studio alone, and a relay's control link the music
// alone plus the voices as Opus frames.
void StreamServer::emitBlock(uint32_t counter, uint32_t blockFlags, double position,
                             float* frames, uint32_t count, bool micApart) {
  bool rtc = micApart || anyRtc();
  const float* mic = micApart && micBlock_.size() >= count ? micBlock_.data() : nullptr;
  double rate = sampleRate.load();
  uint64_t now = nowMs();
  voices_.beginBlock(count);
  bool voices = false;
  for (Conn& c : conns_) {
    if (c.dead || !c.soundPeer()) {
      VoiceMix::skip(c.voice);
    } else if (voices_.take(c.voice, count, rate, now)) {
      voices = true;
    }
  }
  voices_.duck(frames, count, (blockFlags & SoundBlock::kPlaying) != 0, rtc, rate);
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
          float v = voices_.others(c.voice, i);
          if (mic) v += mic[i];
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
    if (!voices_.toRelay(c.voice, count, mic, rate, c.output)) c.rtc = false;
  }
}

void StreamServer::sendBlock(uint32_t counter, uint32_t blockFlags, double position,
                             const float* frames, uint32_t count) {
  sound_.newBlock();
  for (Conn& c : conns_) {
    if (c.dead || !c.soundPeer() || c.control || c.unsent() > kMaxPending) continue;
    deliver(c, true, counter, blockFlags, position, frames, count);
  }
}

void StreamServer::deliver(Conn& c, bool shared, uint32_t counter, uint32_t blockFlags,
                           double position, const float* frames, uint32_t count) {
  if (!sharing_.load()) return;
  sound_.deliver(c.sound, c.output, shared, SoundDelivery::Block{counter, blockFlags, position, frames, count},
                 sampleRate.load());
}
