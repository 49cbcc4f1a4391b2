// `feed`'s fan-out state: the subs on one studio feed, each channel's group of pictures
// since the last key picture and the latest picture states, and the rules that copy one
// studio message to every sub. No I/O here; the feed's task feeds it what the studio sends.
#pragma once
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "FanOut.h"

namespace rv::relay {

// One listener on one feed.
struct Sub {
  std::shared_ptr<Out> o;
  std::array<bool, 2> needKey{false, false};  // guarded by the feed's mu
  int drops = 0;                              // guarded by the feed's mu
  // Set when this sub carries pictures into the listener's call: (channel, picture
  // without its header, key).
  std::function<void(int, std::string_view, bool)> rtc;
  // The out's byte count at the end of a replay: until written past it, live pictures
  // queue behind the replay instead of counting as drops.
  std::uint64_t replayUntil = 0;
  // Per channel: a replay cut short left this sub waiting for a key picture; the pictures
  // skipped until then are not the listener's drops.
  std::array<bool, 2> replayCut{false, false};  // guarded by the feed's mu
};

constexpr std::size_t kGopMax = 300;
// A channel's history holds at most what a newcomer can be sent.
constexpr std::size_t kGopBytesMax = kLimitReplay;
constexpr auto kKeyAskGap = std::chrono::seconds(1);

// The studio path a feed key dials, or none for a key that is not a feed.
std::optional<std::string> feedPath(std::string_view key, std::string_view viewer);
// A listener's chosen format as the studio maps it: unknown values are "s24".
std::string studioFormat(std::string_view value);

class FanFeed {
 public:
  using Clock = std::chrono::steady_clock;
  FanFeed(std::string key);

  const std::string& key() const { return key_; }
  bool video() const { return video_; }

  enum class Step { Used, Ignored, Hello };
  // A sound feed's message: fanned out unless it is the studio-only copy. A "hello"
  // text answers Hello so the feed restates its format.
  Step soundStep(const WsMsg& m);
  // A picture feed's message; true when the studio should be asked for a key picture.
  bool pictureStep(const WsMsg& m, Clock::time_point now);

  // Joins; with replay the kept group of pictures follows the kept states.
  void addWith(const std::shared_ptr<Sub>& s, bool replay);
  // Leaves; true when no sub is left.
  bool remove(const std::shared_ptr<Sub>& s);
  // Drops read since the last look, and reset.
  int takeDrops(const std::shared_ptr<Sub>& s);
  void waitForKey(const std::shared_ptr<Sub>& s);
  void clearGroups();
  std::size_t subCount() const;
  std::size_t groupSize(int ch) const;
  std::size_t groupBytes(int ch) const;
  // Every sub's out, e.g. to close them when the link goes.
  std::vector<std::shared_ptr<Out>> outs() const;

 private:
  void offerPicture(Sub& s, int ch, bool key, const WsMsg& m, bool& ask, Clock::time_point now);

  const std::string key_;
  const bool video_;
  mutable std::mutex mu_;
  std::set<std::shared_ptr<Sub>> subs_;
  std::array<std::vector<WsMsg>, 2> gop_;
  std::array<std::size_t, 2> gopBytes_{0, 0};
  // The history ran past its caps: it stops there, and whoever replays it then waits for
  // the next key picture instead of seeing pictures with a gap.
  std::array<bool, 2> gopCut_{false, false};
  std::array<std::optional<WsMsg>, 2> state_;
  std::optional<Clock::time_point> lastAsk_;
};

}  // namespace rv::relay
