#include "AbSelector.h"

#include <algorithm>

namespace {

constexpr float kFadeSeconds = 0.015f;
constexpr uint64_t kSilentSideMs = 151;  // no sound from the old side: switch at once
constexpr uint64_t kPlayingRecentMs = 600;

}  // namespace

void AbSelector::dropB() {
  b_ = -1;
  gain_ = 1.0f;
}

void AbSelector::switchTo(int32_t side) {
  applied_ = side;
  markPending_ = true;
}

AbSelector::Faded AbSelector::push(const float* frames, uint32_t n, int32_t target, double rate,
                                   uint64_t now) {
  // An empty chunk is no sound: it must not keep the old side looking alive and so
  // hold off the loop's switch for a side that has stopped sending.
  if (n == 0) return {frames, 0, false};
  lastPush_ = now;
  if (target == applied_ && gain_ >= 1.0f) return {frames, n, false};
  float step = 1.0f / (kFadeSeconds * static_cast<float>(rate));
  fade_.assign(frames, frames + 2 * size_t(n));
  for (uint32_t j = 0; j < n; ++j) {
    if (target == applied_) {
      gain_ = std::min(gain_ + step, 1.0f);
    } else {
      gain_ -= step;
      if (gain_ <= 0.0f) {
        gain_ = 0.0f;
        switchTo(target);
        return {fade_.data(), j, true};  // the rest of the old side's block is dropped
      }
    }
    fade_[2 * j] *= gain_;
    fade_[2 * j + 1] *= gain_;
  }
  return {fade_.data(), n, false};
}

bool AbSelector::settle(int32_t target, uint64_t now) {
  if (target == applied_ || now - lastPush_ < kSilentSideMs) return false;
  switchTo(target);
  gain_ = 0.0f;  // the new side fades in
  return true;
}

void AbSelector::markSwitch(uint64_t frame) { switchFrame_ = frame; }

bool AbSelector::takeMark(uint64_t blockStart) {
  if (!markPending_ || blockStart < switchFrame_) return false;
  markPending_ = false;
  return true;
}

void AbSelector::playing(int32_t socket, uint64_t now) {
  (socket == b_ ? bPlaying_ : aPlaying_) = now;
}

int32_t AbSelector::flagsAt(uint64_t now) const {
  int32_t f = applied_ == 1 ? 1 : 0;
  if (b_ >= 0) {
    f |= 2;
    if (aPlaying_ != 0 && now - aPlaying_ < kPlayingRecentMs) f |= 4;
    if (bPlaying_ != 0 && now - bPlaying_ < kPlayingRecentMs) f |= 8;
  }
  return f;
}

bool AbSelector::publishDue(uint64_t clients, int32_t flags, const std::string& name) {
  if (clients == sentClients_ && flags == sentFlags_ && name == sentName_) return false;
  sentClients_ = clients;
  sentFlags_ = flags;
  sentName_ = name;
  return true;
}
