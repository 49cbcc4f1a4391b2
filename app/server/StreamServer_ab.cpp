// The A/B selector's wiring: the mix ring its sound goes into, the feeding connection's
// sample rate, and the A/B state published to ingest clients and listeners.
#include "StreamServer.h"

#include "Ingest.h"
#include "IngestWriter.h"

#include <algorithm>
#include <cmath>

// Moves the selector's sound into the mix ring and publishes the A/B state. Audio enters through
// abPush, which gives each block and the wanted side to the selector, writes what comes back and,
// after a switch, marks the ring position and takes over the feeding connection's rate. abStep
// does the same settling without audio, then sends the state to ingest clients and listeners when
// publishDue agrees.
int32_t StreamServer::targetSide() const {
  // A failing condition only forces side 0; requestedSide_ stays as it is, so the request counts
  // again once all three hold.
  bool canB = ab_.b() >= 0 && accountState.load() == 2 && !abHold_.load();
  return canB && requestedSide_.load() != 0 ? 1 : 0;
}

void StreamServer::applyFeedingRate() {
  int32_t feeding = ab_.feeding();
  for (const Conn& c : conns_) {
    if (c.socket != feeding || !c.ingestClient()) continue;
    // A rate of 0 or below leaves sampleRate alone, and resend_ is raised only on a real change,
    // so calling this on every step is cheap.
    if (c.ingestRate > 0 && c.ingestRate != sampleRate.load()) {
      sampleRate.store(c.ingestRate);
      resend_.store(true);
    }
    return;
  }
}

void StreamServer::writeMix(const float* frames, uint32_t n) {
  float left = 0.0f, right = 0.0f;
  bool kept = mix_.write(n, [&](uint32_t i, float* frame) {
    frame[0] = frames[2 * i];
    frame[1] = frames[2 * i + 1];
    left = std::max(left, std::fabs(frame[0]));
    right = std::max(right, std::fabs(frame[1]));
  });
  if (!kept) return;  // a full ring drops the whole block
  // The count already includes this block: 960 written after a block of 480 anchors at 480, its
  // first frame.
  anchorFrame_ = mix_.written() - n;
  positionInEffect_ = pendingPosition_;
  flagsInEffect_ = pendingFlags_;
  if (left > leftPeak.load()) leftPeak.store(left);
  if (right > rightPeak.load()) rightPeak.store(right);
  if (mixTap_) mixTap_(frames, n);
}

void StreamServer::abPush(const float* frames, uint32_t n) {
  AbSelector::Faded out = ab_.push(frames, n, targetSide(), sampleRate.load(), nowMs());
  if (out.count > 0) writeMix(out.frames, out.count);
  if (out.switched) {
    ab_.markSwitch(mix_.written());
    applyFeedingRate();
  }
}

void StreamServer::abStep() {
  uint64_t now = nowMs();
  if (ab_.settle(targetSide(), now)) ab_.markSwitch(mix_.written());
  // The feeding connection may also have changed by a role, a removal or a new client.
  applyFeedingRate();

  int32_t f = ab_.flagsAt(now);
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
  if (!ab_.publishDue(clients, f, name)) return;

  std::string msg = ingestToClient(IngestAB, static_cast<uint32_t>(f), ingestCut(name, kIngestRefNameCut));
  sendToIngest(msg, 3);
  // substr(6) cuts the leading "ab":{ so that the fields join the outer object, whose closing
  // brace comes from abJson.
  sendToListeners("{\"type\":\"ab\"," + abJson().substr(6));
}

std::string StreamServer::abJson() const {
  std::string name;
  {
    std::lock_guard<std::mutex> lock(modelMutex);
    name = refName;
  }
  auto word = [](bool b) { return b ? "true" : "false"; };
  return std::string("\"ab\":{\"b\":") + word(ab_.applied() == 1) + ",\"ready\":" + word(ab_.b() >= 0) +
         ",\"name\":\"" + jsonEscape(name) + "\",\"client\":" + word(listenersMaySwitch_.load()) + "}";
}
