// WebSocket framing on listener and screen connections, and the greeting.
#include "StreamServer.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>

// Queues one text frame (opcode 1) in the connection's output; nothing is written to the socket
// here.
void StreamServer::sendText(Conn& c, const std::string& json) {
  appendWsFrameHeader(c.output, 1, json.size());
  c.output += json;
}

void StreamServer::sendToSoundPeers(const std::string& json, const Conn* except) {
  for (Conn& c : conns_) {
    if (&c != except && c.live() && c.soundPeer()) sendText(c, json);
  }
}

void StreamServer::sendToListeners(const std::string& json) {
  for (Conn& c : conns_) {
    if (c.live() && c.listener()) sendText(c, json);
  }
}

void StreamServer::sendToViewers(const std::string& json) {
  for (Conn& c : conns_) {
    if (c.live() && c.viewer()) sendText(c, json);
  }
}

// Adds no frame header, unlike sendText(), so the bytes must come in the form the client reads.
void StreamServer::sendToIngest(const std::string& bytes, uint32_t minVersion) {
  for (Conn& c : conns_) {
    if (c.live() && c.ingestClient(minVersion)) c.output += bytes;
  }
}

// Takes the complete frames out of the input and leaves a partial one for the next call.
void StreamServer::handleWs(Conn& c) {
  size_t at = 0;
  WsFrame f;
  int opcode = 0;
  std::string message;
  while (!c.dead) {
    size_t used = 0;
    WsRead r = readWsFrame(std::string_view(c.input).substr(at), f, used);
    if (r == WsRead::NeedMore) break;
    if (r == WsRead::Malformed) {
      c.dead = true;
      break;
    }
    // Parsed bytes are counted here and erased together after the loop; erasing per frame would
    // shift the rest of the input each time.
    at += used;
    switch (c.fragments.take(std::move(f), opcode, message)) {
      case WsMessages::Step::Message:
        handleWsMessage(c, opcode, message);
        break;
      case WsMessages::Step::Pong:
        // Opcode 10 is a pong, which must carry the ping's payload back unchanged.
        appendWsFrameHeader(c.output, 10, message.size());
        c.output += message;
        break;
      case WsMessages::Step::Close:  // no close frame in reply
      case WsMessages::Step::Malformed:
        c.dead = true;
        break;
      case WsMessages::Step::None:
        break;
    }
  }
  c.input.erase(0, at);
}

namespace {

// The host name up to its first ".", keeping ASCII letters, digits, "-" and spaces.
std::string hostLabel() {
  // gethostname() is given one byte less than the zeroed buffer, so even a cut name ends in a
  // zero.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || !name[0]) return "Mac";
  std::string out;
  for (const char* p = name; *p && *p != '.'; ++p) {
    char c = *p;
    // What passes needs no JSON escaping, which lets hello() insert the name as it is;
    // "Studio_1.local" becomes "Studio1".
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == ' ') {
      out += c;
    }
  }
  return out;
}

const char* word(bool b) { return b ? "true" : "false"; }

}  // namespace

std::string StreamServer::hello() const {
  // Read once per run; a later change of host name does not show.
  static const std::string host = hostLabel();
  bool signedIn = accountState.load() == 2;
  double rate = sampleRate.load();
  long r = std::lround(rate);
  bool aacRate = r == 32000 || r == 44100 || r == 48000;
  bool shot = demand_.screenShared();
  bool scam = demand_.cameraShared();
  char buf[480];
  // The view is "camera" when the camera is shared and the screen is not; with both or neither
  // shared it is "screen".
  std::snprintf(buf, sizeof buf,
                "{\"type\":\"hello\",\"rate\":%ld,\"channels\":2,\"host\":\"%s\",\"talk\":%s,"
                "\"screen\":%s,\"aac\":%s,\"talkplay\":%s,\"locked\":%s,\"view\":\"%s\","
                "\"cam\":%s,\"shot\":%s,\"scam\":%s}",
                r, host.c_str(), word(talkback_ != nullptr && signedIn),
                word(demand_.picturesShared() && signedIn), word(aacRate && signedIn),
                word(talkOverPlay.load()), word(!signedIn), scam && !shot ? "camera" : "screen",
                word(signedIn && static_cast<bool>(events_.onListenerVideo)), word(shot), word(scam));
  return buf;
}

std::string StreamServer::helloFor(int id) const {
  std::string h = hello();
  // Reopens the object by removing its closing brace, so abJson() has to supply bare members.
  if (!h.empty() && h.back() == '}') h.pop_back();
  h += ",\"you\":" + std::to_string(id) + "," + abJson() + "}";
  return h;
}
