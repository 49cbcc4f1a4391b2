// Who is listening: visits for the session history, the people list and message, and
// the listeners the studio has muted.
#include "StreamServer.h"

#include "ControlChars.h"

#include <algorithm>
#include <chrono>

namespace {

constexpr int64_t kRoomEmptyRestartMs = 900000;  // a new visit list after 15 empty minutes
constexpr size_t kPeopleNameBytes = 40;

}  // namespace

int64_t StreamServer::wallMs() const {
  // A test clock steps the visit times too; the fixed base keeps 0 meaning "never".
  if (clock_) return int64_t(1'700'000'000'000) + static_cast<int64_t>(clock_());
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void StreamServer::setListenerMuted(int32_t id, bool muted) {
  std::lock_guard<std::mutex> lock(mutex_);
  people_.mute(id, muted, acceptSerial_.load());
}

void StreamServer::muteSync() {
  static const std::string on = "{\"type\":\"muted\",\"on\":true}";
  static const std::string off = "{\"type\":\"muted\",\"on\":false}";
  std::lock_guard<std::mutex> lock(mutex_);
  for (Conn& c : conns_) {
    if (!c.live() || !c.soundPeer()) continue;
    bool muted = people_.muted(c.socket, c.serial);
    if (muted == c.muted) continue;
    c.muted = muted;
    sendText(c, muted ? on : off);
  }
}

void StreamServer::trackVisits() {
  int64_t now = wallMs();
  std::lock_guard<std::mutex> lock(visitMutex_);
  bool openBefore = !visitIndex_.empty();
  std::vector<uint64_t> present;
  int newVisits = 0;
  for (const Conn& c : conns_) {
    if (!c.live() || !c.listener()) continue;
    present.push_back(c.serial);
    auto it = visitIndex_.find(c.serial);
    if (it != visitIndex_.end()) {
      // An open visit only takes the name; an unnamed listener is still the same visit.
      if (!c.name.empty()) visits_.visits[it->second].name = c.name;
      continue;
    }
    if (visitIndex_.empty() && (visits_.start == 0 || now - lastLeft_ > kRoomEmptyRestartMs)) {
      visits_.visits.clear();
      visits_.start = now;
    }
    visits_.visits.push_back(Visit{c.name, now, 0});
    visitIndex_[c.serial] = visits_.visits.size() - 1;
    ++newVisits;
  }
  for (auto it = visitIndex_.begin(); it != visitIndex_.end();) {
    if (std::find(present.begin(), present.end(), it->first) == present.end()) {
      visits_.visits[it->second].left = now;
      it = visitIndex_.erase(it);
    } else {
      ++it;
    }
  }
  if (openBefore && visitIndex_.empty()) lastLeft_ = now;
  // Raised under the visit mutex: the callback only posts onward (it must not lock it).
  if (newVisits > 0) events_.onListenerJoined(static_cast<int32_t>(visitIndex_.size()));
}

// The people list goes out at most once per status interval, however often names change,
// and only to connections that keep up; one that is behind gets it once it has caught up.
void StreamServer::peopleMessage() {
  if (people_.takeChange(listeners_)) {
    for (Conn& c : conns_) {
      if (c.live() && c.soundPeer()) c.peopleOwed = true;
    }
  }
  uint64_t now = nowMs();
  if (!people_.mayPublish(now)) return;
  bool due = false;
  for (const Conn& c : conns_) {
    if (c.peopleOwed && c.live() && c.soundPeer() && c.unsent() <= People::kBacklog) due = true;
  }
  if (!due) return;
  people_.published(now);
  int64_t start;
  {
    std::lock_guard<std::mutex> lock(visitMutex_);
    start = visits_.start;
  }
  int64_t since = start != 0 ? (wallMs() - start) / 1000 : 0;
  std::string json = "{\"type\":\"people\",\"count\":" + std::to_string(listeners_) + ",\"names\":[";
  bool first = true;
  for (const Conn& c : conns_) {
    if (!c.live() || !c.listener()) continue;
    if (!first) json += ',';
    first = false;
    json += "\"" + jsonEscape(c.name) + "\"";
  }
  json += "],\"since\":" + std::to_string(since < 0 ? 0 : since) + "}";
  for (Conn& c : conns_) {
    if (!c.peopleOwed || !c.live() || !c.soundPeer() || c.unsent() > People::kBacklog) continue;
    c.peopleOwed = false;
    sendText(c, json);
  }
}

std::string StreamServer::peopleBlob() {
  std::string blob = "\n";
  std::lock_guard<std::mutex> lock(mutex_);
  for (const Conn& c : conns_) {
    if (!c.live() || !c.listener()) continue;
    blob += std::to_string(c.socket);
    blob += people_.muted(c.socket, c.serial) ? ":1\t" : ":0\t";
    // Whole characters only, and no control bytes that could start a row of their own.
    std::string name = blankControls(utf8Clip(c.name, kPeopleNameBytes));
    blob += name.empty() ? "Guest" : name;
    blob += '\n';
  }
  return blob;
}

StreamServer::VisitList StreamServer::visitList() const {
  std::lock_guard<std::mutex> lock(visitMutex_);
  return visits_;
}
