/*
 * Turns text blobs of devices, references and people into lists and keeps them, with chat lines
 * and camera pictures, behind one mutex. Getters return copies, so callers can iterate without the
 * lock. Chat and camera changes raise an atomic counter after the data is in place, so a reader
 * that sees the new count finds the new data. A file offer is packed into one text line and
 * unpacked again.
 */
#include "StreamStatus.h"

namespace {
constexpr char kUnit = 0x1F;
}

// The first line is the current id, the rest are rows of id, tab and name. Rows are appended, and
// a blob without a newline leaves both outputs as they were; the setters pass in empty ones, so
// such a blob clears their list.
void StreamStatus::parseDevices(const std::string& blob, std::vector<Mic>& list,
                                std::string& current) {
  size_t nl = blob.find('\n');
  if (nl == std::string::npos) return;
  current = blob.substr(0, nl);
  size_t pos = nl + 1;
  while (pos < blob.size()) {
    size_t end = blob.find('\n', pos);
    if (end == std::string::npos) break;  // an unterminated last line is not an entry
    size_t tab = blob.find('\t', pos);
    // A tab past this line's end belongs to a later row, so a line without its own tab is skipped;
    // further tabs stay in the name.
    if (tab != std::string::npos && tab < end) {
      list.push_back(Mic{blob.substr(pos, tab - pos), blob.substr(tab + 1, end - tab - 1)});
    }
    pos = end + 1;
  }
}

void StreamStatus::setMicBlob(const std::string& blob) {
  std::vector<Mic> list;
  std::string current;
  parseDevices(blob, list, current);
  // Declared before the lock, list and current outlive it, so the old contents are freed after the
  // mutex is released.
  std::lock_guard<std::mutex> lock(modelMutex);
  micList.swap(list);
  micId.swap(current);
}

void StreamStatus::setOutBlob(const std::string& blob) {
  std::vector<Mic> list;
  std::string current;
  parseDevices(blob, list, current);
  std::lock_guard<std::mutex> lock(modelMutex);
  outList.swap(list);
  outId.swap(current);
}

void StreamStatus::setRefBlob(const std::string& blob) {
  std::vector<Mic> list;
  std::string current;
  parseDevices(blob, list, current);
  std::lock_guard<std::mutex> lock(modelMutex);
  refItems.swap(list);
  refId.swap(current);
}

void StreamStatus::setPeopleBlob(const std::string& blob) {
  std::vector<Mic> list;
  std::string ignored;
  // The first line is not used here; a row of "12:1", tab and "Anna" becomes an entry with id
  // "12:1".
  parseDevices(blob, list, ignored);
  std::lock_guard<std::mutex> lock(modelMutex);
  peopleList.swap(list);
}

std::vector<StreamStatus::Mic> StreamStatus::mics() const {
  std::lock_guard<std::mutex> lock(modelMutex);
  return micList;
}
std::string StreamStatus::micCurrent() const {
  std::lock_guard<std::mutex> lock(modelMutex);
  return micId;
}
std::vector<StreamStatus::Mic> StreamStatus::outs() const {
  std::lock_guard<std::mutex> lock(modelMutex);
  return outList;
}
std::string StreamStatus::outCurrent() const {
  std::lock_guard<std::mutex> lock(modelMutex);
  return outId;
}
std::vector<StreamStatus::Mic> StreamStatus::refs() const {
  std::lock_guard<std::mutex> lock(modelMutex);
  return refItems;
}
std::string StreamStatus::refCurrent() const {
  std::lock_guard<std::mutex> lock(modelMutex);
  return refId;
}
std::vector<StreamStatus::Mic> StreamStatus::people() const {
  std::lock_guard<std::mutex> lock(modelMutex);
  return peopleList;
}
std::vector<StreamStatus::ChatLine> StreamStatus::chatLines() const {
  std::lock_guard<std::mutex> lock(modelMutex);
  return chatList;
}
std::string StreamStatus::shareLink() const {
  std::lock_guard<std::mutex> lock(modelMutex);
  return shareLinkText;
}
std::map<int32_t, StreamStatus::Cam> StreamStatus::cameras() const {
  std::lock_guard<std::mutex> lock(modelMutex);
  return cams;
}

void StreamStatus::addChatLine(bool mine, const std::string& name, const std::string& text) {
  {
    std::lock_guard<std::mutex> lock(modelMutex);
    chatList.push_back(ChatLine{mine, name, text});
    if (chatList.size() > kMaxChatLines) {
      chatList.erase(chatList.begin(), chatList.begin() + (chatList.size() - kMaxChatLines));
    }
  }
  chatVersion.fetch_add(1);
}

void StreamStatus::setCam(int32_t listenerId, const std::string& name, const std::string& jpeg) {
  {
    std::lock_guard<std::mutex> lock(modelMutex);
    if (jpeg.empty()) {
      cams.erase(listenerId);
    } else {
      Cam& cam = cams[listenerId];
      cam.name = name;
      cam.jpeg = jpeg;
      // This is the value the counter reaches below: with the counter at 6 the picture gets
      // version 7.
      cam.version = static_cast<int32_t>(cameraVersion.load() + 1);
    }
  }
  // Raised for a removal too, so readers notice that a camera has gone.
  cameraVersion.fetch_add(1);
}

// parseFileLine() takes all text after the fourth separator as the name, while a separator inside
// the path would end the path early.
std::string StreamStatus::fileLine(uint64_t size, const std::string& path, const std::string& name) {
  std::string line;
  line += kUnit;
  line += "FILE";
  line += kUnit;
  line += std::to_string(size);
  line += kUnit;
  line += path;
  line += kUnit;
  line += name;
  return line;
}

bool StreamStatus::parseFileLine(const std::string& text, uint64_t& size, std::string& path,
                                 std::string& name) {
  static const std::string kPrefix = std::string(1, kUnit) + "FILE" + std::string(1, kUnit);
  if (text.size() <= 5 || text.compare(0, kPrefix.size(), kPrefix) != 0) return false;
  size_t sep1 = text.find(kUnit, kPrefix.size());
  if (sep1 == std::string::npos) return false;
  size_t sep2 = text.find(kUnit, sep1 + 1);
  if (sep2 == std::string::npos) return false;
  uint64_t n = 0;
  // Stops at the first character that is not a digit: "12x" reads as 12 and an empty field as 0.
  for (size_t i = kPrefix.size(); i < sep1 && text[i] >= '0' && text[i] <= '9'; ++i) {
    n = n * 10 + static_cast<uint64_t>(text[i] - '0');
  }
  size = n;
  path = text.substr(sep1 + 1, sep2 - sep1 - 1);
  name = text.substr(sep2 + 1);
  return true;
}
