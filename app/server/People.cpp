#include "People.h"

bool People::takeChange(int32_t listeners) {
  if (listeners == lastCount_ && !changed_) return false;
  lastCount_ = listeners;
  changed_ = false;
  return true;
}

void People::mute(int32_t id, bool muted, uint64_t lastSerial) {
  if (muted) {
    muted_[id] = lastSerial;
  } else {
    muted_.erase(id);
  }
}

bool People::muted(int32_t id, uint64_t serial) {
  auto it = muted_.find(id);
  if (it == muted_.end()) return false;
  if (serial > it->second) {
    muted_.erase(it);  // the mute was meant for an earlier connection with this number
    return false;
  }
  return true;
}
