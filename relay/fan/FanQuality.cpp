/*
 * Turns the drop counts of successive looks into moves between variants, quick to go light and
 * slow to return to sharp.
 */
#include "FanQuality.h"

#include <cstdlib>

namespace rv::relay {

std::chrono::milliseconds FanQuality::every() {
  static const std::chrono::milliseconds ms = [] {
    const char* v = std::getenv("RVRELAY_TEST_QUALITY_EVERY_MS");
    long n = v ? std::strtol(v, nullptr, 10) : 0;
    // Zero, negative, unreadable or over 2000 all give 2000.
    return std::chrono::milliseconds(n > 0 && n <= 2000 ? n : 2000);
  }();
  return ms;
}

FanQuality::Move FanQuality::check(bool light, int drops) {
  Move move = Move::Stay;
  if (light) {
    quiet_ = drops == 0 ? quiet_ + 1 : 0;
    if (quiet_ >= 15) move = Move::ToSharp;
  } else {
    rough_ = drops >= 2 ? rough_ + 1 : 0;
    // Six drops move at once; 2 to 5 must come twice running, so 3, 1, 3 stays.
    if (drops > 5 || rough_ >= 2) move = Move::ToLight;
  }
  if (move != Move::Stay) quiet_ = rough_ = 0;
  return move;
}

}  // namespace rv::relay
