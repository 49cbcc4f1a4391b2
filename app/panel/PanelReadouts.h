// What the board shows, worked out from the model without drawing: the level meters, the
// readouts and the device names. Kept apart so each can be checked against a table.
#pragma once

#include "StreamStatus.h"

#include <QString>

#include <string>
#include <utility>
#include <vector>

namespace panel {

// One channel's meter, advanced once per tick with the peak taken from the model.
struct LevelMeter {
  float lv = -90.0f;    // smoothed level, dB
  float hold = -90.0f;  // peak hold, dB
  double holdT = 0;     // media time the hold was last raised

  static float peakDb(float peak);  // 20 log10(peak); -90 at or below 1e-5
  void take(float peak, double now);
};

// The centre readout: big text and caption (both English; the big text is drawn
// translated, the caption plainly except "APP NOT RUNNING").
struct Readout {
  QString big;
  QString caption;
};
Readout centreReadout(bool connected, double songPosition, int listeners, bool shareLive);

// "L –∞" or "L -3.2" (never above 0).
QString holdText(int channel, double holdDb);

// The status pill's text, already translated and formatted.
QString pillText(bool connected, int listeners);

// The line under the readouts when no talk meters show, already translated.
QString listenerLine(bool connected, int listeners, const QString& statusText);

// The talk meter's target value 0..1 for a peak level.
double talkMeterValue(float level);

// The device names of the microphone and voices lines ("System Default" when the id is
// not listed). Names that are not valid UTF-8 give an empty result (the caller shows
// its fallback).
QString micLineName(const std::vector<StreamStatus::Mic>& mics, const std::string& current);
QString outLineName(const std::vector<StreamStatus::Mic>& outs, const std::string& current);

// UTF-8 bytes from the engine as text; false when they are not valid UTF-8.
bool decodeUtf8(const std::string& bytes, QString* out);

}  // namespace panel
