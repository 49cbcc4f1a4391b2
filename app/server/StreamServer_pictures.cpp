// Pictures to screen connections (pacing, key pictures, screen states) and listeners'
// camera pictures to the other listeners and to the ingest clients.
#include "StreamServer.h"

#include "Ingest.h"
#include "IngestWriter.h"
#include "ListenerMessages.h"

#include <algorithm>

namespace {

constexpr size_t kSoundBacklog = 49152;
constexpr size_t kPeerCameraBacklog = 400000;
constexpr size_t kIngestCameraBacklog = 300000;
constexpr size_t kPictureHead = 8;

}  // namespace

// Offers each picture to each viewer and lets the pacer decide per connection, so a slow viewer
// misses pictures without holding up the others.
void StreamServer::deliverPictures(std::vector<ScreenMsg>& pictures) {
  uint64_t now = nowMs();
  for (ScreenMsg& m : pictures) {
    if (m.frame.size() < kPictureHead) continue;
    auto head = static_cast<uint8_t>(m.frame[0]);
    // The lowest bit of the second byte is the channel, so a value of 3 means channel 1.
    int ch = static_cast<uint8_t>(m.frame[1]) & 1;
    for (Conn& c : conns_) {
      if (c.dead || !c.viewer() || !PicturePacer::takes(c.pictures, head)) continue;
      // The viewer's own sound connection (same viewer id) says whether it is behind.
      bool backlog = false;
      // A viewer id with no matching sound connection counts as not behind. Without an id, the
      // most backed-up sound peer decides.
      if (!c.viewerId.empty()) {
        for (const Conn& o : conns_) {
          if (o.live() && o.soundPeer() && o.viewerId == c.viewerId) {
            backlog = o.unsent() > kSoundBacklog;
            break;
          }
        }
      } else {
        backlog = soundBackedUp_;
      }
      if (!PicturePacer::admit(c.pictures, now, m.frame.size(), m.key, ch, c.unsent(), backlog)) {
        continue;
      }
      appendWsFrameHeader(c.output, 2, m.frame.size());
      c.output += m.frame;
    }
  }
}

void StreamServer::screenStatesStep() {
  for (int ch = 0; ch < 2; ++ch) {
    int32_t state = demand_.screenState(ch);
    if (!pacer_.stateChanged(ch, state)) continue;
    sendToViewers("{\"type\":\"screen\",\"state\":" + std::to_string(state) +
                  ",\"ch\":" + std::to_string(ch) + "}");
  }
}

void StreamServer::keyRequestsStep() {
  uint64_t now = nowMs();
  // Asked once for both channels, so each of them may send a request in the same pass.
  if (!pacer_.keyRequestDue(now)) return;
  for (int ch = 0; ch < 2; ++ch) {
    if (!demand_.shared(ch)) continue;
    for (const Conn& c : conns_) {
      // Only a viewer with nothing left unsent asks for a key picture, since one still draining
      // its queue could not show it soon.
      if (c.dead || !c.viewer() || !c.pictures.keyWanted[ch] || c.unsent() != 0) continue;
      demand_.requestKey(ch, c.pictures.light);
      pacer_.keyRequested(now);
      // One request per channel is enough for a pass; it uses the light setting of the first
      // viewer waiting.
      break;
    }
  }
}

void StreamServer::camToPeers(int id, const std::string& name, const std::string& jpeg) {
  std::string frame = ListenerMessages::peerCameraFrame(id, name, jpeg);
  for (Conn& c : conns_) {
    if (c.dead || !c.soundPeer() || c.control || c.socket == id) continue;
    // An empty picture means camera off. It ignores the backlog, or a slow peer would keep the
    // last picture on screen.
    if (!jpeg.empty() && c.unsent() > kPeerCameraBacklog) continue;
    appendWsFrameHeader(c.output, 2, frame.size());
    c.output += frame;
  }
}

void StreamServer::camToPlugins(int id, const std::string& name, const std::string& jpeg) {
  // The name, a newline, then the picture bytes. When the camera goes off nothing follows the
  // newline.
  std::string payload = name + "\n" + jpeg;
  for (Conn& c : conns_) {
    if (c.dead || !c.ingestClient(1)) continue;
    if (!jpeg.empty() && c.unsent() > kIngestCameraBacklog) continue;
    appendIngestToClient(c.output, IngestCamera, static_cast<uint32_t>(id), payload);
  }
}
