// Studio chat: lines from other threads, their broadcast, and the chat record that
// the model and the ingest clients read.
#include "StreamServer.h"

#include "ControlChars.h"

namespace {

void putU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace

// Blanking every control byte (not only 0x1F) keeps a line from passing for a file
// line or planting rows in the line-based lists the panel reads.
std::string cleanStudioLine(const std::string& text) {
  return blankControls(utf8Clip(utf8Clean(text), 1000));
}

void StreamServer::sendChat(const std::string& text) {
  std::string line = cleanStudioLine(text);
  std::lock_guard<std::mutex> lock(mutex_);
  sayQueue_.push_back(std::move(line));
}

void StreamServer::studioSay(const std::string& text) {
  std::string msg = "{\"type\":\"chat\",\"from\":\"studio\",\"text\":\"" + jsonEscape(text) + "\"}";
  sendToSoundPeers(msg);
  recordChat(true, "", text);
}

void StreamServer::recordChat(bool mine, const std::string& name, const std::string& text) {
  addChatLine(mine, name, text);
  std::string payload = name + "\n" + text;
  std::string entry;
  putU32(entry, 11);  // IngestChatLine
  putU32(entry, mine ? 1 : 0);
  putU32(entry, static_cast<uint32_t>(payload.size()));
  entry += payload;
  chatLog_.push_back(std::move(entry));
  if (chatLog_.size() > kChatLogMax) chatLog_.erase(chatLog_.begin());
  ++chatTotal_;
}
