// The quality loop's counters for an H.264 picture listener: a look every 2 s at the
// pictures it dropped decides between the sharp ("v:1") and light ("v:1lo") variants.
#pragma once
#include <chrono>

namespace rv::relay {

class FanQuality {
 public:
  // Time between looks: 2 s. Browser tests of the return to sharp (15 quiet looks) may
  // shorten it through RVRELAY_TEST_QUALITY_EVERY_MS, read once.
  static std::chrono::milliseconds every();

  enum class Move { Stay, ToLight, ToSharp };
  // One look: `light` is the variant the listener is on now, `drops` since the last look.
  Move check(bool light, int drops);

 private:
  int quiet_ = 0;  // light looks in a row without drops
  int rough_ = 0;  // sharp looks in a row with 2 or more drops
};

}  // namespace rv::relay
