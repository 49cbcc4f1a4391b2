// Pictures to screen connections (pacing, key pictures, screen states) and listeners'
// camera pictures to the other listeners and to the ingest clients.
#include "StreamServer.h"

#include "Ingest.h"
#include "IngestWriter.h"
#include "ListenerMessages.h"

#include <algorithm>

namespace {

constexpr uint64_t kWindowMs = 1000;
constexpr uint64_t kMinBudget = 256000;
constexpr uint64_t kMaxBudget = 1572864;
constexpr size_t kCongested = 98304;
constexpr size_t kGrowBelow = 16384;
constexpr size_t kDeltaPendingLimit = 49152;
constexpr size_t kSoundBacklog = 49152;
constexpr uint64_t kKeyDuringBacklogMs = 500;
constexpr uint64_t kKeyRequestEveryMs = 700;
constexpr size_t kPeerCameraBacklog = 400000;
constexpr size_t kIngestCameraBacklog = 300000;
constexpr size_t kPictureHead = 8;

}  // namespace

void StreamServer::deliverPictures(std::vector<ScreenMsg>& pictures) {
  uint64_t now = nowMs();
  for (ScreenMsg& m : pictures) {
    if (m.frame.size() < kPictureHead) continue;
    auto head = static_cast<uint8_t>(m.frame[0]);
    int ch = static_cast<uint8_t>(m.frame[1]) & 1;
    bool h264 = (head & 0x4) != 0;
    bool light = h264 && (head & 0x8) != 0;
    for (Conn& c : conns_) {
      if (c.dead || !c.viewer() || c.h264 != h264 || (h264 && c.light != light)) continue;
      size_t pending = c.unsent();
      if (now - c.pictureWindowStart > kWindowMs) {
        if (c.congested) {
          c.pictureBudget = std::max<uint64_t>(c.pictureBudget * 7 / 10, kMinBudget);
        } else if (c.grow) {
          c.pictureBudget = std::min<uint64_t>(c.pictureBudget * 5 / 4, kMaxBudget);
        }
        c.pictureWindowStart = now;
        c.pictureWindowBytes = 0;
        c.grow = c.congested = false;
      }
      if (pending > kCongested) c.congested = true;
      bool backlog = false;
      if (!c.viewerId.empty()) {
        for (const Conn& o : conns_) {
          if (o.live() && o.soundPeer() && o.viewerId == c.viewerId) {
            backlog = o.unsent() > kSoundBacklog;
            break;
          }
        }
      } else {
        backlog = soundBackedUp();
      }
      bool over = c.pictureWindowBytes > 0 &&
                  c.pictureWindowBytes + m.frame.size() > c.pictureBudget;
      if (over && pending < kGrowBelow) c.grow = true;
      bool drop = (backlog && !m.key) ||
                  (backlog && m.key && now - c.lastPictureSent[ch] < kKeyDuringBacklogMs) ||
                  over || (m.key && pending >= kCongested) ||
                  (!m.key && (c.keyWanted[ch] || pending >= kDeltaPendingLimit));
      if (drop) {
        c.keyWanted[ch] = true;
        continue;
      }
      appendWsFrameHeader(c.output, 2, m.frame.size());
      c.output += m.frame;
      c.pictureWindowBytes += m.frame.size();
      c.lastPictureSent[ch] = now;
      if (m.key) c.keyWanted[ch] = false;
    }
  }
}

void StreamServer::screenStatesStep() {
  for (int ch = 0; ch < 2; ++ch) {
    int32_t state = screenState[ch].load();
    if (state == sentScreenState[ch]) continue;
    sentScreenState[ch] = state;
    std::string msg = "{\"type\":\"screen\",\"state\":" + std::to_string(state) +
                      ",\"ch\":" + std::to_string(ch) + "}";
    sendToViewers(msg);
  }
}

void StreamServer::keyRequestsStep() {
  uint64_t now = nowMs();
  if (now - keyRequestStamp <= kKeyRequestEveryMs) return;
  for (int ch = 0; ch < 2; ++ch) {
    if (!(ch == 0 ? screenShared.load() : cameraShared.load())) continue;
    for (const Conn& c : conns_) {
      if (c.dead || !c.viewer() || !c.keyWanted[ch] || c.unsent() != 0) continue;
      keyRequest[(c.light ? 0 : 2) + ch].store(true);
      keyRequestStamp = now;
      break;
    }
  }
}

void StreamServer::camToPeers(int id, const std::string& name, const std::string& jpeg) {
  std::string frame = ListenerMessages::peerCameraFrame(id, name, jpeg);
  for (Conn& c : conns_) {
    if (c.dead || !c.soundPeer() || c.control || c.socket == id) continue;
    if (!jpeg.empty() && c.unsent() > kPeerCameraBacklog) continue;
    appendWsFrameHeader(c.output, 2, frame.size());
    c.output += frame;
  }
}

void StreamServer::camToPlugins(int id, const std::string& name, const std::string& jpeg) {
  std::string payload = name + "\n" + jpeg;
  for (Conn& c : conns_) {
    if (c.dead || !c.ingestClient(1)) continue;
    if (!jpeg.empty() && c.unsent() > kIngestCameraBacklog) continue;
    appendIngestToClient(c.output, IngestCamera, static_cast<uint32_t>(id), payload);
  }
}
