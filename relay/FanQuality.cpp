/*
 * Moves to light after one check above 5 drops or two running with at least 2, back after 15 clean
 * ones.
 */
#include "FanQuality.h"

namespace rv::relay {

FanQuality::Move FanQuality::check(bool light, int drops) {
  Move move = Move::Stay;
  if (light) {
    quiet_ = drops == 0 ? quiet_ + 1 : 0;
    if (quiet_ >= 15) move = Move::ToSharp;
  } else {
    rough_ = drops >= 2 ? rough_ + 1 : 0;
    if (drops > 5 || rough_ >= 2) move = Move::ToLight;
  }
  if (move != Move::Stay) quiet_ = rough_ = 0;
  return move;
}

}  // namespace rv::relay
