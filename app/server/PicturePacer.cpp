/*
 * Admits or drops pictures with state kept in each viewer's own record. An admit call first closes
 * an expired window, then judges the picture, and a drop makes that channel wait for a key. Key
 * request times and screen states are kept once for the whole pacer. Times must come from a clock
 * that does not run back, because the differences are unsigned.
 */
#include "PicturePacer.h"

#include <algorithm>

namespace {

constexpr uint64_t kWindowMs = 1000;
constexpr uint64_t kMinBudget = 256000;
constexpr uint64_t kMaxBudget = 1572864;
constexpr size_t kCongested = 98304;
constexpr size_t kGrowBelow = 16384;
constexpr size_t kDeltaPendingLimit = 49152;
constexpr uint64_t kKeyDuringBacklogMs = 500;
constexpr uint64_t kKeyRequestEveryMs = 700;

}  // namespace

bool PicturePacer::takes(const Viewer& v, uint8_t head) {
  bool h264 = (head & 0x4) != 0;
  bool light = h264 && (head & 0x8) != 0;
  return v.h264 == h264 && (!h264 || v.light == light);
}

bool PicturePacer::admit(Viewer& v, uint64_t now, size_t bytes, bool key, int ch, size_t pending,
                         bool backlog) {
  // Congestion wins over growth: a budget of 409600 falls to 286720 and then to the 256000 floor,
  // or rises to 512000.
  if (now - v.windowStart > kWindowMs) {
    if (v.congested) {
      v.budget = std::max<uint64_t>(v.budget * 7 / 10, kMinBudget);
    } else if (v.grow) {
      v.budget = std::min<uint64_t>(v.budget * 5 / 4, kMaxBudget);
    }
    v.windowStart = now;
    v.windowBytes = 0;
    v.grow = v.congested = false;
  }
  if (pending > kCongested) v.congested = true;
  // The first picture of a window is never over budget, or one larger than the whole budget could
  // not go out at all.
  bool over = v.windowBytes > 0 && v.windowBytes + bytes > v.budget;
  if (over && pending < kGrowBelow) v.grow = true;
  bool drop = (backlog && !key) || (backlog && key && now - v.lastSent[ch] < kKeyDuringBacklogMs) ||
              over || (key && pending >= kCongested) ||
              (!key && (v.keyWanted[ch] || pending >= kDeltaPendingLimit));
  if (drop) {
    v.keyWanted[ch] = true;
    return false;
  }
  v.windowBytes += bytes;
  v.lastSent[ch] = now;
  if (key) v.keyWanted[ch] = false;
  return true;
}

// Asking does not start a new wait: this stays true until keyRequested stamps the time.
bool PicturePacer::keyRequestDue(uint64_t now) const {
  return now - keyRequestStamp_ > kKeyRequestEveryMs;
}

// Records the state as it answers, so a caller told true has to send it.
bool PicturePacer::stateChanged(int ch, int32_t state) {
  if (state == sentState_[ch]) return false;
  sentState_[ch] = state;
  return true;
}
