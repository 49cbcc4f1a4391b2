// How strained the studio's upload is, judged from the relay feeds' backlog: the
// upload level (0..3) and the "upslow" notice to listeners. Times are steady ms.
#pragma once

#include <cstdint>

class UploadStrain {
 public:
  // A pass in which a relay feed had too much unsent output.
  void notePass(bool slow) { slow_ = slow_ || slow; }
  // Once 1000 ms or more have passed since the last check, moves the level: up after
  // 3 slow seconds in a row, down after 30 calm seconds in a row.
  void tick(uint64_t now);
  int level() const { return level_; }

  // The notice: +1 when it turns on, -1 when it turns off, 0 otherwise. On after level
  // 3 lasted more than 5 s; off 300 s after the level was last 1 or more.
  int upslowStep(uint64_t now);
  bool upslow() const { return upslow_; }

 private:
  bool slow_ = false;
  int level_ = 0;
  int slowSeconds_ = 0;
  int calmSeconds_ = 0;
  uint64_t lastCheck_ = 0;
  bool upslow_ = false;
  uint64_t lastBelow3_ = 0;
  uint64_t lastAtLevel1_ = 0;
};
