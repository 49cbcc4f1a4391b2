/*
 * Turns elapsed times, sizes and loss figures into media decisions. The free functions are pure;
 * the classes keep a little state between calls and take the time or loss as an argument, without
 * a lock of their own.
 */
#include "MediaRules.h"

#include <algorithm>
#include <cstdio>

namespace rv::rtc {

using namespace std::chrono_literals;

// Integer division drops a partial frame: 140 ms gives 7 - 1 = 6. The cap of 3000 stands for one
// minute of voice.
int missingVoiceFrames(MediaClock::duration gap) {
  if (gap <= 120ms) return 0;
  auto frames = gap / 20ms - 1;
  return int(std::min<decltype(frames)>(frames, 3000));
}

MediaClock::duration pictureDuration(std::optional<MediaClock::duration> sincePrevious) {
  if (!sincePrevious) return 33ms;
  return std::clamp<MediaClock::duration>(*sincePrevious, 1ms, 1s);
}

// 50000 bytes at the assumed 2.5 Mbit/s make 160 ms.
MediaClock::duration pacePause(std::size_t bytes, std::uint64_t rembBps) {
  const double rate = rembBps >= 300000 ? double(rembBps) : 2500000.0;
  const double seconds = double(bytes) * 8 / rate;
  return std::min<MediaClock::duration>(std::chrono::duration_cast<MediaClock::duration>(
                                            std::chrono::duration<double>(seconds)),
                                        400ms);
}

// A key picture goes out even when late, since it ends the skipping. Otherwise one late picture or
// loss marker starts it, and later pictures are withheld even if punctual, because they build on
// one that was not sent. A key is asked for at once, then again every 2 s at most.
PaceRule::Decision PaceRule::next(bool key, bool lossMarker, MediaClock::time_point arrived,
                                  MediaClock::time_point now) {
  Decision d;
  const bool late = lossMarker || now - arrived > kLate;
  if (!lossMarker && key) {
    skipping_ = false;
    d.send = true;
    return d;
  }
  if (!late && !skipping_) {
    d.send = true;
    return d;
  }
  if (!skipping_) {
    skipping_ = true;
    d.askKey = true;
    lastAsk_ = now;
  } else if (now - lastAsk_ >= kAskEvery) {
    d.askKey = true;
    lastAsk_ = now;
  }
  return d;
}

std::optional<std::string> PaceReport::due(const char* channel, std::uint64_t rembBps, int lost,
                                           MediaClock::time_point now) {
  if (now - since_ < kEvery) return std::nullopt;
  const double seconds = std::chrono::duration<double>(now - since_).count();
  std::optional<std::string> line;
  if (sent_ > 0 || skipped_ > 0) {
    char buf[200];
    std::snprintf(buf, sizeof buf, "webrtc %s: sent %d skipped %d, %.0f kbit/s, browser estimate %d kbit/s, loss %d/256",
                  channel, sent_, skipped_, double(bytes_) * 8 / 1000 / seconds, int(rembBps / 1000), lost);
    line = buf;
  }
  // The window restarts after a silent period too, so the next rate covers its own window only.
  since_ = now;
  sent_ = skipped_ = 0;
  bytes_ = 0;
  return line;
}

// Moving to light takes one check at 20% loss or two in a row at 6%; moving back takes 15 in a row
// below 2%. The distance between the thresholds prevents flapping.
std::optional<bool> QualityWatch::check(double loss) {
  bool move = false;
  if (light_) {
    quiet_ = loss < 0.02 ? quiet_ + 1 : 0;
    move = quiet_ >= 15;
  } else {
    rough_ = loss >= 0.06 ? rough_ + 1 : 0;
    move = loss >= 0.2 || rough_ >= 2;
  }
  if (!move) return std::nullopt;
  light_ = !light_;
  quiet_ = rough_ = 0;
  return light_;
}

bool KeyRequestGate::allow(MediaClock::time_point now) {
  // A refused request leaves last_ alone, so a steady stream of requests still gets one through
  // per gap.
  if (last_ && now - *last_ < kGap) return false;
  last_ = now;
  return true;
}

}  // namespace rv::rtc
