/*
 * Tallies slow and calm seconds into a level, which then drives the notice; both steps expect a
 * clock that does not run backwards.
 */
#include "UploadStrain.h"

void UploadStrain::tick(uint64_t now) {
  if (now - lastCheck_ < 1000) return;
  lastCheck_ = now;
  if (slow_) {
    calmSeconds_ = 0;
    int before = slowSeconds_++;
    if (before >= 2 && level_ < 3) {
      ++level_;
      slowSeconds_ = 0;
    }
  } else {
    slowSeconds_ = 0;
    int before = calmSeconds_++;
    if (before >= 29 && level_ > 0) {
      --level_;
      calmSeconds_ = 0;
    }
  }
  slow_ = false;
}

int UploadStrain::upslowStep(uint64_t now) {
  if (level_ >= 1) lastAtLevel1_ = now;
  int change = 0;
  if (!upslow_ && level_ == 3 && now - lastBelow3_ > 5000) {
    upslow_ = true;
    change = 1;
  } else if (upslow_ && now - lastAtLevel1_ >= 300000) {
    upslow_ = false;
    change = -1;
  }
  // Updated after the test above, so the 5 s run from the last pass below level 3.
  if (level_ < 3) lastBelow3_ = now;
  return change;
}
