// Messages from listener and screen connections: sound format, names, chat, reactions,
// A/B requests, key requests, voices and camera pictures.
#include "StreamServer.h"

#include "ControlChars.h"
#include "ListenerMessages.h"

#include <cstring>

namespace {

constexpr uint64_t kChatWindowMs = 5000;
// Counted per connection within one kChatWindowMs window.
constexpr int32_t kChatPerWindow = 8;
constexpr uint64_t kReactionGapMs = 600;
constexpr uint64_t kCameraGapMs = 60;
// Other listeners get at most five camera pictures a second from one sender, while the app and the
// ingest clients can get about sixteen.
constexpr uint64_t kPeerCameraGapMs = 200;

}  // namespace

// Binary messages are told apart by a four-letter tag, text messages by their "type" string. Other
// opcodes are ignored.
void StreamServer::handleWsMessage(Conn& c, int opcode, const std::string& message) {
  bool signedIn = accountState.load() == 2;
  if (opcode == 2) {
    // Pieced-together pictures must fit what ingest clients accept, like single frames.
    if (message.size() > kWsMaxFrame) {
      c.dead = true;
      return;
    }
    // Shorter messages cannot hold the tag.
    if (message.size() < 4) return;
    if (message.compare(0, 4, "VIDE") == 0) {
      if (c.soundPeer() && signedIn && events_.onListenerVideo) listenerCamera(c, message);
    } else if (message.compare(0, 4, "OPUS") == 0 || message.compare(0, 4, "TALK") == 0) {
      listenerVoice(c, message);
    }
    return;
  }
  if (opcode != 1) return;

  std::string type;
  jsonString(message, "type", type);
  bool page = c.listener();
  // The key request covers both picture channels, in the light or full variant this viewer uses.
  if (type == "key" && c.viewer()) {
    demand_.requestKey(0, c.pictures.light);
    demand_.requestKey(1, c.pictures.light);
  } else if (type == "rtc" && c.control) {
    // The relay state is reset on every such message, even when the value stays the same.
    c.rtc = message.find("true") != std::string::npos;
    VoiceMix::resetRelay(c.voice);
  } else if (type == "client" && page) {
    std::string app;
    c.appClient = jsonString(message, "app", app) && !app.empty();
  } else if (type == "format") {
    std::string value;
    jsonString(message, "value", value);
    // While signed out the answer is 16-bit whatever format was asked for.
    c.sound.format = signedIn ? SoundDelivery::formatNamed(value) : SoundDelivery::kFormatS16;
  } else if (type == "name" && page) {
    std::string name;
    if (!jsonString(message, "name", name)) return;
    name = ListenerMessages::cleanName(name, false);
    if (!name.empty() && name != c.name) {
      c.name = name;
      people_.changed();
    }
  } else if (type == "chat" && signedIn) {
    listenerChat(c, message);
  } else if (type == "ab" && page) {
    // Both the studio's permission and a signed-in account are needed; otherwise the request is
    // dropped without a reply.
    if (listenersMaySwitch_.load() && signedIn) {
      requestedSide_.store(message.find("\"b\":true") != std::string::npos ? 1 : 0);
    }
  } else if (type == "react" && page) {
    listenerReact(c, message);
  } else if (ListenerMessages::wellFormedObject(message) && !type.empty()) {
    // A known type whose extra condition failed, such as chat while signed out, also gets this far
    // and is echoed.
    sendText(c, message);  // unknown types come back: the page's ping measures this way
  }
  // Anything else (not JSON, or no string "type") is ignored.
}

void StreamServer::listenerChat(Conn& c, const std::string& json) {
  uint64_t now = nowMs();
  // The window opens with the first message after the old one has run out, so the limit does not
  // slide.
  if (now - c.chatWindowStart > kChatWindowMs) {
    c.chatWindowStart = now;
    c.chatCount = 0;
  }
  std::string text;
  if (!jsonText(json, text) || text.empty()) return;
  // Counts 0 to 7 pass, which makes eight lines; the ninth is dropped. Empty or unreadable texts
  // returned above and do not count.
  if (c.chatCount++ >= kChatPerWindow) return;
  text = blankControls(utf8Clip(utf8Clean(text), 1000));
  std::string name;
  if (jsonString(json, "name", name) && !name.empty()) {
    name = ListenerMessages::cleanName(name, true);
    // A name that is empty after cleaning leaves the current one in place.
    if (!name.empty() && name != c.name) {
      c.name = name;
      people_.changed();
    }
  }
  if (c.name.empty()) {
    c.name = people_.nextGuest();
    people_.changed();
  }
  std::string msg = "{\"type\":\"chat\",\"from\":\"listener\",\"name\":\"" + jsonEscape(c.name) +
                    "\",\"text\":\"" + jsonEscape(text) + "\"}";
  sendToSoundPeers(msg, &c);
  recordChat(false, c.name, text);
  events_.onListenerChat(c.name, text);
}

void StreamServer::listenerReact(Conn& c, const std::string& json) {
  std::string e;
  if (!jsonString(json, "e", e)) return;
  int which = ListenerMessages::reactionIndex(e);
  // An unknown reaction is dropped before the time check, so it does not use up the gap.
  if (which < 0) return;
  uint64_t now = nowMs();
  if (c.lastReaction != 0 && now - c.lastReaction < kReactionGapMs) return;
  // Zero means "no reaction yet", so a clock reading of 0 is stored as 1.
  c.lastReaction = now == 0 ? 1 : now;
  if (c.name.empty()) {
    c.name = people_.nextGuest();
    people_.changed();
  }
  std::string msg = "{\"type\":\"react\",\"e\":\"" + jsonEscape(e) + "\",\"name\":\"" +
                    jsonEscape(c.name) + "\"}";
  sendToSoundPeers(msg, &c);
  // The index from reactionIndex picks the words, so both must keep the same order.
  std::string say = ListenerMessages::kSay[which];
  recordChat(false, c.name, say);
  events_.onListenerChat(c.name, say);
}

void StreamServer::listenerCamera(Conn& c, const std::string& message) {
  uint64_t now = nowMs();
  // The tag alone, with no picture behind it, means the camera was turned off. It skips the
  // picture checks and the time gap.
  bool off = message.size() == 4;
  if (!off) {
    if (message.size() < 7) return;
    // A JPEG starts with the bytes FF D8.
    if (static_cast<uint8_t>(message[4]) != 0xFF || static_cast<uint8_t>(message[5]) != 0xD8) {
      return;
    }
    if (c.lastCamera != 0 && now - c.lastCamera < kCameraGapMs) return;
    uint32_t w = 0, h = 0;
    // The dimensions are read from the picture itself, starting after the tag, and a picture with
    // a zero or oversized side is passed to nobody.
    if (!ListenerMessages::jpegSize(message, 4, w, h) || w == 0 || h == 0 ||
        w > ListenerMessages::kMaxCameraSide || h > ListenerMessages::kMaxCameraSide) {
      return;
    }
  }
  if (c.name.empty()) c.name = people_.nextGuest();
  c.cameraOn = !off;
  // Turning off sets the time too, so a picture arriving within 60 ms after it is dropped.
  c.lastCamera = now == 0 ? 1 : now;
  std::string jpeg = off ? std::string() : message.substr(4);
  events_.onListenerVideo(c.socket, c.name, jpeg);
  camToPlugins(c.socket, c.name, jpeg);
  // The off message ignores the slower pace for peers, or they could be left showing the last
  // picture. For pictures sent at 0, 60, 120, 180 and 240 ms, peers get the ones at 0 and 240.
  if (off) {
    camToPeers(c.socket, c.name, jpeg);
  } else if (c.lastPeerCamera == 0 || now - c.lastPeerCamera >= kPeerCameraGapMs) {
    c.lastPeerCamera = now == 0 ? 1 : now;
    camToPeers(c.socket, c.name, jpeg);
  }
}
