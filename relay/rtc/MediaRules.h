// The timing rules of a call's media, free of tasks and sockets so each is table-tested:
// voice gaps declared as lost frames, the picture pacer's skip-to-key rule and its pause,
// the loss watch that moves pictures between the sharp and the light variant, and the
// gate that keeps key requests to the studio at most one per 3 seconds.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace rv::rtc {

using MediaClock = std::chrono::steady_clock;

// Frames the browser should count as lost before a voice frame that came `gap` after the
// previous one: none up to 120 ms, else gap / 20 ms - 1, at most 3000.
int missingVoiceFrames(MediaClock::duration gap);

// The duration a picture stands for: the time since the channel's previous picture,
// 1 ms .. 1 s, and 33 ms for the first.
MediaClock::duration pictureDuration(std::optional<MediaClock::duration> sincePrevious);

// How long the pacer rests after sending `bytes`: their bits at the browser's estimate
// (2.5 Mbit/s assumed below 300 kbit/s), at most 400 ms.
MediaClock::duration pacePause(std::size_t bytes, std::uint64_t rembBps);

// One channel's choice for the next queued picture.
class PaceRule {
 public:
  static constexpr auto kLate = std::chrono::milliseconds(250);
  static constexpr auto kAskEvery = std::chrono::seconds(2);

  struct Decision {
    bool send = false;
    bool askKey = false;
  };
  // `lossMarker`: a picture was dropped from the full queue here.
  Decision next(bool key, bool lossMarker, MediaClock::time_point arrived, MediaClock::time_point now);
  bool skipping() const { return skipping_; }

 private:
  bool skipping_ = false;
  MediaClock::time_point lastAsk_{};
};

// Counts for the pacer's report every 15 seconds.
class PaceReport {
 public:
  static constexpr auto kEvery = std::chrono::seconds(15);
  explicit PaceReport(MediaClock::time_point now) : since_(now) {}
  void sent(std::size_t bytes) { ++sent_, bytes_ += bytes; }
  void skipped() { ++skipped_; }
  // The log line when 15 s have passed and anything was sent or skipped; counts restart.
  std::optional<std::string> due(const char* channel, std::uint64_t rembBps, int lost, MediaClock::time_point now);

 private:
  MediaClock::time_point since_;
  int sent_ = 0, skipped_ = 0;
  std::uint64_t bytes_ = 0;
};

// The 2-second loss check of pictures over a call.
class QualityWatch {
 public:
  explicit QualityWatch(bool light = false) : light_(light) {}
  // One check with the loss fraction (0..1); the new variant (true: light) when it moves.
  std::optional<bool> check(double loss);
  bool light() const { return light_; }

 private:
  bool light_;
  int quiet_ = 0, rough_ = 0;
};

// Key requests to the studio on behalf of a call: closer than 3 s to the last are ignored.
class KeyRequestGate {
 public:
  static constexpr auto kGap = std::chrono::milliseconds(3000);
  bool allow(MediaClock::time_point now);

 private:
  std::optional<MediaClock::time_point> last_;
};

}  // namespace rv::rtc
