// The people in the session as listeners and the studio see them: names for guests who
// gave none, when the people list is owed and may go out again, and the listeners the
// studio has muted. No I/O; the mutes are guarded by the caller's lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

class People {
 public:
  // A listener this far behind misses the people list until it catches up.
  static constexpr size_t kBacklog = 49152;
  static constexpr uint64_t kEveryMs = 300;  // the status interval

  // "Guest 1", "Guest 2", ... for listeners who act before they give a name.
  std::string nextGuest() { return "Guest " + std::to_string(++guests_); }
  // A name changed, or the studio muted someone.
  void changed() { changed_ = true; }
  // True once after each change of names or of the listener count: the list is owed to all.
  bool takeChange(int32_t listeners);
  // The list goes out at most once per status interval, however often it changes.
  bool mayPublish(uint64_t now) const { return published_ == 0 || now - published_ >= kEveryMs; }
  void published(uint64_t now) { published_ = now; }

  // Mutes by listener id. A mute holds for the connections accepted up to `lastSerial`
  // when it was asked, so a later connection that reuses the socket number is not muted.
  void mute(int32_t id, bool muted, uint64_t lastSerial);
  bool muted(int32_t id, uint64_t serial);
  void forget(int32_t id) { muted_.erase(id); }

 private:
  int32_t guests_ = 0;
  bool changed_ = false;
  int32_t lastCount_ = -1;
  uint64_t published_ = 0;
  std::map<int32_t, uint64_t> muted_;  // listener id -> last serial accepted when asked
};
