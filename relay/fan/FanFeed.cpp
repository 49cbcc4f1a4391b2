/*
 * Fans each studio message out to the queues of a feed's listeners, with one mutex over the subs,
 * the picture history and the latest states. pictureStep stores a picture in its channel's history
 * before offering it, and addWith replays that history under the same lock, so a newcomer passes
 * from replay to live pictures without a gap or a repeat. A listener whose queue refuses a picture
 * skips that channel's deltas until a key picture comes.
 */
#include "FanFeed.h"

#include <nlohmann/json.hpp>

namespace rv::relay {
namespace {

// Bit 16 of the little-endian word at offset 4, which is the lowest bit of byte 6.
constexpr std::uint32_t kStudioOnly = 0x10000;

// The caller makes sure that at + 3 is inside b. The casts to uint8_t keep a byte of 0x80 or more
// from being sign-extended over the others.
std::uint32_t le32(const std::string& b, std::size_t at) {
  return std::uint32_t(std::uint8_t(b[at])) | std::uint32_t(std::uint8_t(b[at + 1])) << 8 |
         std::uint32_t(std::uint8_t(b[at + 2])) << 16 | std::uint32_t(std::uint8_t(b[at + 3])) << 24;
}

bool isHello(const std::string& text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return false;
  auto t = j.find("type");
  return t != j.end() && t->is_string() && *t == "hello";
}

// The result indexes state_, so it is 0 or 1 for any text: a channel of 3 gives 1, and broken JSON
// or a missing number gives 0.
int stateChannel(const std::string& text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return 0;
  auto ch = j.find("ch");
  if (ch == j.end() || !ch->is_number_integer()) return 0;
  return int(ch->get<std::int64_t>() & 1);
}

}  // namespace

std::optional<std::string> feedPath(std::string_view key, std::string_view viewer) {
  std::string v(viewer);
  // "a:" and one to seven more characters. The format is not in the path; the feed's task sends it
  // as a text once connected.
  if (key.substr(0, 2) == "a:" && key.size() >= 3 && key.size() <= 9) return "/ws3?fan=1&v=" + v;
  if (key == "v:0") return "/ws3/screen?fan=1&v=" + v;
  if (key == "v:1") return "/ws3/screen?fan=1&v=" + v + "&h=1";
  if (key == "v:1lo") return "/ws3/screen?fan=1&v=" + v + "&h=1&lo=1";
  return std::nullopt;
}

std::string studioFormat(std::string_view value) {
  if (value == "s16" || value == "f32" || value == "aac") return std::string(value);
  return "s24";
}

// video_ reads key_, not the moved-from parameter, which works because key_ is declared before
// video_.
FanFeed::FanFeed(std::string key) : key_(std::move(key)), video_(key_.rfind("v:", 0) == 0) {}

FanFeed::Step FanFeed::soundStep(const WsMsg& m) {
  const std::string& b = *m.data;
  if (m.kind == WsMsg::Text) return isHello(b) ? Step::Hello : Step::Ignored;
  if (b.size() < 8) return Step::Ignored;
  // Listeners who talk get their own mix over their control connection; the studio's
  // copy without their voice is for the studio alone. Peer camera frames always pass.
  if (b.size() >= 16 && b.compare(0, 4, "PCAM") != 0 && (le32(b, 4) & kStudioOnly)) return Step::Ignored;
  std::lock_guard lock(mu_);
  // A refusal is ignored here: that listener misses this one message, and no drop is counted.
  for (auto& s : subs_) s->o->offer(m, kLimitSmall);
  return Step::Used;
}

bool FanFeed::pictureStep(const WsMsg& m, Clock::time_point now) {
  const std::string& b = *m.data;
  std::lock_guard lock(mu_);
  if (m.kind == WsMsg::Text) {
    int ch = stateChannel(b);
    state_[ch] = m;
    for (auto& s : subs_) s->o->offer(m, kLimitSmall);
    return false;
  }
  if (b.size() < 2) return false;
  bool key = b[0] & 1;
  int ch = b[1] & 1;
  auto& g = gop_[ch];
  if (key) {
    g.clear();
    gopBytes_[ch] = 0;
    gopCut_[ch] = false;
  }
  // Deltas before the first key picture are not kept, as nothing could be decoded from them. Once
  // cut, the history takes nothing more until a key picture restarts it.
  if ((key || !g.empty()) && !gopCut_[ch]) {
    // The empty test lets a key picture in whatever its size: one of 5,000,000 bytes is kept
    // alone, and the delta after it sets the cut.
    if (g.empty() || (g.size() < kGopMax && gopBytes_[ch] + m.size() <= kGopBytesMax)) {
      g.push_back(m);
      gopBytes_[ch] += m.size();
    } else {
      gopCut_[ch] = true;
    }
  }
  bool ask = false;
  for (auto& s : subs_) offerPicture(*s, ch, key, m, ask, now);
  return ask;
}

void FanFeed::offerPicture(Sub& s, int ch, bool key, const WsMsg& m, bool& ask, Clock::time_point now) {
  if (s.rtc) {
    if (s.needKey[ch] && !key) return;
    s.needKey[ch] = false;
    // Runs with mu_ held, so the callback must not call back into this feed, and the view is only
    // good while the message lives.
    if (m.size() > 8) s.rtc(ch, std::string_view(*m.data).substr(8), key);
    return;
  }
  if (s.needKey[ch]) {
    if (!key) {
      if (!s.replayCut[ch]) s.drops++;
      return;
    }
    s.needKey[ch] = false;
    s.replayCut[ch] = false;
  }
  // If replayUntil is 3,000,000, live pictures get the replay limit until that many bytes are
  // written; after that the usual limits hold again.
  bool replaying = s.o->totalWritten() < s.replayUntil;
  std::size_t limit = key ? kLimitKey : kLimitSmall;
  if (replaying) limit = kLimitReplay;
  if (s.o->offer(m, limit)) return;
  // Later deltas build on the refused picture, so they are useless to this listener until a key
  // picture.
  s.needKey[ch] = true;
  // A newcomer still receiving its replay is not a slow listener.
  if (!replaying) s.drops++;
  else s.replayCut[ch] = true;
  // lastAsk_ is shared by all subs and both channels: after an ask at 0 s, a refusal at 0.4 s asks
  // nothing and one at 1.2 s asks again.
  if (!lastAsk_ || now - *lastAsk_ > kKeyAskGap) {
    lastAsk_ = now;
    ask = true;
  }
}

void FanFeed::addWith(const std::shared_ptr<Sub>& s, bool replay) {
  std::lock_guard lock(mu_);
  subs_.insert(s);
  if (!video_) return;
  for (auto& st : state_)
    if (st) s->o->offer(*st, kLimitSmall);
  if (!replay) return;
  for (int ch = 0; ch < 2; ch++) {
    // A call gets no history; it starts at the next live key picture.
    if (s->rtc) {
      s->needKey[ch] = true;
      continue;
    }
    bool cut = gopCut_[ch];
    for (auto& m : gop_[ch]) {
      if (!s->o->offer(m, kLimitReplay)) {
        cut = true;
        break;
      }
    }
    if (cut) {
      s->needKey[ch] = true;
      s->replayCut[ch] = true;
    }
  }
  s->replayUntil = s->o->totalQueued();
}

bool FanFeed::remove(const std::shared_ptr<Sub>& s) {
  std::lock_guard lock(mu_);
  subs_.erase(s);
  return subs_.empty();
}

// Read and reset under one lock, so no drop is lost or counted twice.
int FanFeed::takeDrops(const std::shared_ptr<Sub>& s) {
  std::lock_guard lock(mu_);
  return std::exchange(s->drops, 0);
}

void FanFeed::waitForKey(const std::shared_ptr<Sub>& s) {
  std::lock_guard lock(mu_);
  s->needKey = {true, true};
  // With the replay mark gone, deltas skipped from now on count as the listener's drops.
  s->replayCut = {false, false};
}

// The latest states stay, so someone joining between two links still receives them.
void FanFeed::clearGroups() {
  std::lock_guard lock(mu_);
  for (auto& g : gop_) g.clear();
  gopBytes_ = {0, 0};
  gopCut_ = {false, false};
}

std::size_t FanFeed::subCount() const {
  std::lock_guard lock(mu_);
  return subs_.size();
}

std::size_t FanFeed::groupSize(int ch) const {
  std::lock_guard lock(mu_);
  return gop_[ch & 1].size();
}

std::size_t FanFeed::groupBytes(int ch) const {
  std::lock_guard lock(mu_);
  return gopBytes_[ch & 1];
}

// Returns copies, so that the caller can close the outs, which runs their callbacks, without
// holding mu_.
std::vector<std::shared_ptr<Out>> FanFeed::outs() const {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<Out>> r;
  for (auto& s : subs_) r.push_back(s->o);
  return r;
}

}  // namespace rv::relay
