// A/B selection of the feed: which ingest connection feeds the mix ring, the fade at
// each switch, the switch mark, and the A/B state published to clients and listeners.
#include "StreamServer.h"

#include "Ingest.h"
#include "IngestWriter.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr float kFadeSeconds = 0.015f;
constexpr uint64_t kSilentSideMs = 151;  // no sound from the old side: switch at once
constexpr uint64_t kPlayingRecentMs = 600;

}  // namespace

int32_t StreamServer::targetSide() const {
  bool canB = bConn >= 0 && accountState.load() == 2 && !abHold.load();
  return canB && requestedSide.load() != 0 ? 1 : 0;
}

int32_t StreamServer::feedingSocket() const {
  return appliedSide == 1 && bConn >= 0 ? bConn : activeIngest;
}

void StreamServer::applyFeedingRate() {
  int32_t feeding = feedingSocket();
  for (const Conn& c : conns_) {
    if (c.socket != feeding || !c.ingestClient()) continue;
    if (c.ingestRate > 0 && c.ingestRate != sampleRate.load()) {
      sampleRate.store(c.ingestRate);
      resend.store(true);
    }
    return;
  }
}

void StreamServer::writeMix(const float* frames, uint32_t n) {
  if (mixWritten + n - mixRead > kRingFrames) return;  // a full ring drops the whole block
  anchorFrame = mixWritten;
  positionInEffect = position;
  flagsInEffect = flags;
  float left = 0.0f, right = 0.0f;
  for (uint32_t i = 0; i < n; ++i) {
    size_t slot = (mixWritten + i) % kRingFrames;
    float l = frames[2 * i], r = frames[2 * i + 1];
    mixRing[2 * slot] = l;
    mixRing[2 * slot + 1] = r;
    left = std::max(left, std::fabs(l));
    right = std::max(right, std::fabs(r));
  }
  if (left > leftPeak.load()) leftPeak.store(left);
  if (right > rightPeak.load()) rightPeak.store(right);
  mixWritten += n;
}

void StreamServer::abPush(const float* frames, uint32_t n) {
  // An empty chunk is no sound: it must not keep the old side looking alive and so
  // hold off the loop's switch for a side that has stopped sending.
  if (n == 0) return;
  lastPushStamp = nowMs();
  int32_t target = targetSide();
  if (target == appliedSide && abGain >= 1.0f) {
    writeMix(frames, n);
    return;
  }
  float step = 1.0f / (kFadeSeconds * static_cast<float>(sampleRate.load()));
  fadeBuffer.assign(frames, frames + 2 * size_t(n));
  for (uint32_t j = 0; j < n; ++j) {
    if (target == appliedSide) {
      abGain = std::min(abGain + step, 1.0f);
    } else {
      abGain -= step;
      if (abGain <= 0.0f) {
        abGain = 0.0f;
        if (j > 0) writeMix(fadeBuffer.data(), j);
        appliedSide = target;
        switchFrame = mixWritten;
        switchPending = true;
        applyFeedingRate();
        return;  // the rest of the old side's block is dropped
      }
    }
    fadeBuffer[2 * j] *= abGain;
    fadeBuffer[2 * j + 1] *= abGain;
  }
  writeMix(fadeBuffer.data(), n);
}

int32_t StreamServer::abFlagsAt(uint64_t now) const {
  int32_t f = appliedSide == 1 ? 1 : 0;
  if (bConn >= 0) {
    f |= 2;
    // A stamp of 0 means that side never reported playing.
    if (aPlayingStamp != 0 && now - aPlayingStamp < kPlayingRecentMs) f |= 4;
    if (bPlayingStamp != 0 && now - bPlayingStamp < kPlayingRecentMs) f |= 8;
  }
  return f;
}

void StreamServer::abStep() {
  uint64_t now = nowMs();
  int32_t target = targetSide();
  if (target != appliedSide && now - lastPushStamp >= kSilentSideMs) {
    appliedSide = target;
    abGain = 0.0f;  // the new side fades in
    switchFrame = mixWritten;
    switchPending = true;
  }
  // The feeding connection may also have changed by a role, a removal or a new client.
  applyFeedingRate();

  int32_t f = abFlagsAt(now);
  abFlags.store(f);
  std::string name;
  {
    std::lock_guard<std::mutex> lock(modelMutex);
    name = refName;
  }
  uint64_t clients = 0;
  for (const Conn& c : conns_) {
    if (c.live() && c.ingestClient(3)) ++clients;
  }
  if (clients == lastV3Clients && f == lastSentAbFlags && name == lastSentRefName) return;
  lastV3Clients = clients;
  lastSentAbFlags = f;
  lastSentRefName = name;

  std::string msg = ingestToClient(IngestAB, static_cast<uint32_t>(f), ingestCut(name, kIngestRefNameCut));
  sendToIngest(msg, 3);
  sendToListeners("{\"type\":\"ab\"," + abJson().substr(6));
}

std::string StreamServer::abJson() const {
  std::string name;
  {
    std::lock_guard<std::mutex> lock(modelMutex);
    name = refName;
  }
  auto word = [](bool b) { return b ? "true" : "false"; };
  return std::string("\"ab\":{\"b\":") + word(appliedSide == 1) + ",\"ready\":" + word(bConn >= 0) +
         ",\"name\":\"" + jsonEscape(name) + "\",\"client\":" + word(listenersMaySwitch.load()) + "}";
}
