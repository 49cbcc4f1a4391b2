// The server side of the ingest protocol: messages from sound sources and the plug-in,
// and the status, talk, list and chat messages sent back to them.
#include "StreamServer.h"

#include "ControlChars.h"
#include "Ingest.h"
#include "IngestReader.h"
#include "IngestWriter.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace {

// Backlogs are compared with c.unsent(), the output still queued for a client. Status and talk are
// snapshots sent again on a timer, so a skipped one is made up for by a later one.
constexpr size_t kStatusBacklog = 4096;  // a client further behind skips status and talk
constexpr size_t kListBacklog = 8192;
// Replay checks this before adding each line, so the last line added may carry the queue a little
// past it.
constexpr size_t kReplayBacklog = 65536;
constexpr uint64_t kReplayLines = 20;

}  // namespace

// Several sources can be connected at once, but only the feeding one may change the shared sound,
// rate and transport state.
bool StreamServer::feeds(const Conn& c) const { return c.socket == ab_.feeding(); }

// Handles every whole message in the buffer and leaves an unfinished tail for the next read. With
// two messages of 100 bytes and 30 bytes of a third, used ends at 200 and the 30 bytes stay. The
// messages are views into c.input, so the buffer must not change until the single erase after the
// loop.
void StreamServer::handleIngest(Conn& c) {
  std::string_view in(c.input);
  size_t used = 0;
  while (!c.dead) {
    IngestResult r = readIngestFromClient(in.substr(used));
    if (r.status == IngestRead::NeedMore) break;
    if (r.status == IngestRead::Malformed) {
      c.dead = true;  // closed at the end of the pass; nothing more is read
      return;
    }
    // The bytes after this message go along so that a transport message can tell whether sound
    // follows it directly.
    ingestMessage(c, r.msg, in.substr(used + r.msg.size));
    used += r.msg.size;
  }
  c.input.erase(0, used);
}

// The payload and the bytes after it are valid only during this call, so text that is passed on is
// copied into a std::string first.
void StreamServer::ingestMessage(Conn& c, const IngestMessage& m, std::string_view after) {
  const std::string_view p = m.payload;
  switch (m.type) {
    case IngestRate:
      // A rate outside 8000 to 768000 is ignored and the connection keeps the one it had.
      if (m.arg < 8000 || m.arg > 768000) break;
      // Kept per connection, so the right rate returns whenever this one feeds again.
      c.ingestRate = m.arg;
      if (feeds(c)) applyFeedingRate();
      break;
    case IngestSound:
      if (feeds(c) && m.arg > 0) {
        // The argument counts stereo frames, so 480 frames need room for 960 values.
        soundScratch_.resize(size_t(m.arg) * 2);
        std::memcpy(soundScratch_.data(), p.data(), p.size());
        abPush(soundScratch_.data(), m.arg);
      }
      break;
    case IngestTransport: {
      uint64_t now = nowMs();
      double pos = ingestF64(p.data());
      // Noted for every source, before the feeding check, because musicPlayingStep asks about A
      // and B separately.
      if (m.arg & kIngestPlaying) ab_.playing(c.socket, now);
      if (!feeds(c)) break;
      pendingFlags_ = m.arg;
      pendingPosition_ = pos;
      // A position of -1 means none is known; pluginStep stores the same value when no plug-in is
      // left.
      songPosition.store((m.arg & kIngestPositionValid) ? pos : -1.0);
      // With sound right behind it, a transport message stays pending. A bare one has no sound to
      // wait for, so it takes effect now, and its time is kept for the rule in musicPlayingStep.
      if (!ingestSoundHeaderAt(after)) {
        flagsInEffect_ = m.arg;
        positionInEffect_ = pos;
        lastBareTransport_ = now;
      }
      break;
    }
    case IngestTalk:
      if (m.arg <= 1) {
        if (talkback_) talkback_->setMicOn(m.arg != 0);
      } else {
        // 3 turns talk-over-play back on, any other value turns it off.
        bool on = m.arg == 3;
        // Only a real change raises the announce flag, so repeating the same setting sends nothing
        // to the listeners.
        if (talkOverPlay.load() != on) {
          talkOverPlay.store(on);
          talkplayAnnounce_.store(true);
          setTalkOverPlay(on);
        }
      }
      break;
    case IngestHello: {
      c.ingestVersion = m.arg;
      // chatTotal_ numbers the lines and chatLog_ holds the latest of them, so the difference is
      // the number of the oldest line kept. With 500 lines in total and 100 kept, oldest is 400,
      // recent is 480 and replay starts at 480. With only 10 kept it starts at 490.
      uint64_t oldest = chatTotal_ - chatLog_.size();
      uint64_t recent = chatTotal_ > kReplayLines ? chatTotal_ - kReplayLines : 0;
      c.chatReplay = std::max(recent, oldest);
      break;
    }
    case IngestMic:
      if (talkback_) talkback_->setMicDevice(std::string(p));
      break;
    case IngestStudioChat: {
      std::string text = cleanStudioLine(std::string(p));
      if (text.empty()) break;
      studioSay(text);
      events_.onStudioChat(text);
      break;
    }
    case IngestShareOnline:
      setOnlineShare(m.arg != 0);
      break;
    case IngestSignIn: {
      // The first newline separates the two parts, so the second may contain more of them. Without
      // a newline the message is ignored.
      size_t nl = p.find('\n');
      if (nl == std::string_view::npos) break;
      signIn(std::string(p.substr(0, nl)), std::string(p.substr(nl + 1)));
      break;
    }
    case IngestSignOut:
      signOut();
      break;
    case IngestViewChoice:
      if (m.arg <= 3) chooseViewMode(static_cast<int32_t>(m.arg));
      break;
    case IngestOpenWindow:
      if (m.arg == 1) {
        openChatWindow();
      } else {
        openVideoWindow();
      }
      break;
    case IngestOfferFile:
      // Only an absolute path is taken; anything else is dropped without an answer.
      if (!p.empty() && p[0] == '/') announceFile(std::string(p));
      break;
    case IngestBrowserSignIn:
      signInWithBrowser(m.arg != 0);
      break;
    case IngestShareDisplay:
      chooseShareDisplay(m.arg);
      break;
    case IngestOutput:
      if (talkback_) talkback_->setOutputDevice(std::string(p));
      chooseOutput(std::string(p));
      break;
    case IngestPassword:
      setPassword(std::string(p));
      changePassword(std::string(p));
      break;
    case IngestRole:
      // Both flags are rewritten by each role message, so any other argument clears them both.
      c.roleB = m.arg == kIngestRoleB;
      c.roleA = m.arg == kIngestRoleASource;
      if (c.roleB) {
        ab_.setB(c.socket);
        // A connection that becomes B cannot stay A. c.roleB is already set here, so the search
        // passes over this connection.
        if (ab_.a() == c.socket) ab_.setA(lastIngestWithoutRoleB());
      } else if (ab_.b() == c.socket) {
        ab_.dropB();
      }
      break;
    case IngestAB:
      requestedSide_.store(m.arg != 0 ? 1 : 0);
      break;
    case IngestRef:
      chooseRef(std::string(p));
      break;
    case IngestMuteListener:
      // The argument is the listener's number times two plus the mute bit: 15 mutes listener 7 and
      // 14 unmutes it.
      setListenerMuted(static_cast<int32_t>(m.arg / 2), (m.arg & 1) != 0);
      people_.changed();
      break;
    default:
      break;
  }
}

// Keeps the last match. New connections are appended and removal keeps the order, so that is the
// newest one. Returns -1 when there is none.
int32_t StreamServer::lastIngestWithoutRoleB() const {
  int32_t found = -1;
  for (const Conn& c : conns_) {
    if (c.live() && c.ingestClient() && !c.roleB) found = c.socket;
  }
  return found;
}

void StreamServer::sendIngestStatus() {
  std::string link, share, email, note;
  {
    // The texts are copied under the lock and the messages built after it, so other threads wait
    // only for the copies.
    std::lock_guard<std::mutex> lock(modelMutex);
    link = localLink;
    share = shareLinkText;
    email = savedEmail;
    note = signInNote;
  }
  uint32_t account = static_cast<uint32_t>(accountState.load()) | (savedPassword.load() ? kIngestPasswordSaved : 0);
  std::string status = ingestToClient(IngestStatus, static_cast<uint32_t>(listenerCount.load()), link);
  std::string v1 = ingestToClient(IngestShareLink, static_cast<uint32_t>(onlineShareState.load()),
                                  ingestCut(share, kIngestShareLinkCut));
  v1 += ingestToClient(IngestAccount, account, ingestCut(email + "\n" + note, kIngestAccountCut));
  v1 += ingestToClient(IngestViewMode, static_cast<uint32_t>(viewMode.load()));
  std::string v2 = ingestToClient(IngestShareDisplay, shareDisplay.load());
  for (Conn& c : conns_) {
    if (!c.live() || !c.ingestClient() || c.unsent() >= kStatusBacklog) continue;
    c.output += status;
    // The version levels add up: a version 2 client gets status, v1 and v2, while one below
    // version 1 gets status alone.
    if (c.ingestVersion >= 1) c.output += v1;
    if (c.ingestVersion >= 2) c.output += v2;
  }
}

void StreamServer::sendTalkState() {
  if (!talkback_) return;
  bool on = talkback_->micOn();
  bool live = talkback_->micLive();
  bool talking = talkback_->clientTalking();
  // Each peak is taken once and used both for the stored level and for the message, so the two
  // agree. A microphone that is not live reads as 0.
  float mic = live ? talkback_->takeMicPeak() : 0.0f;
  float voices = talkback_->takeClientPeak();
  talkKnown.store(true);
  micOn.store(on);
  micLive.store(live);
  listenerTalking.store(talking);
  micLevel.store(mic);
  voicesLevel.store(voices);
  // A microphone that is on and live, with a session password set, gives 1 + 4 + 16 = 21.
  uint32_t bits = (on ? 1u : 0u) | (talking ? 2u : 0u) | (live ? 4u : 0u) |
                  (talkOverPlay.load() ? 8u : 0u) | (passwordSet.load() ? 16u : 0u);
  std::string msg = ingestTalkState(bits, mic, voices);
  for (Conn& c : conns_) {
    if (c.live() && c.ingestClient(1) && c.unsent() < kStatusBacklog) c.output += msg;
  }
}

void StreamServer::sendLists() {
  if (!talkback_) return;
  std::string mics(ingestCut(talkback_->micListBlob(), kIngestListCut));
  setMicBlob(mics);
  std::string outs(ingestCut(talkback_->outListBlob(), kIngestListCut));
  setOutBlob(outs);
  std::string people(ingestCut(peopleBlob(), kIngestListCut));
  setPeopleBlob(people);
  // refList is an optional callback. Without it no refs message is sent and the stored refs stay
  // as they were.
  bool haveRefs = static_cast<bool>(refList);
  std::string refs;
  if (haveRefs) {
    refs = std::string(ingestCut(refList(), kIngestListCut));
    setRefBlob(refs);
  }
  std::string v1 = ingestToClient(IngestList, IngestListMics, mics);
  std::string v2 = ingestToClient(IngestList, IngestListOutputs, outs);
  std::string v3 = ingestToClient(IngestList, IngestListPeople, people);
  // The refs travel inside v3, so they reach exactly the clients that get the people list: version
  // 3 or later and not in role B.
  if (haveRefs) v3 += ingestToClient(IngestList, IngestListRefs, refs);
  for (Conn& c : conns_) {
    if (!c.live() || !c.ingestClient(1) || c.unsent() >= kListBacklog) continue;
    c.output += v1;
    if (c.ingestVersion >= 2) c.output += v2;
    if (c.ingestVersion >= 3 && !c.roleB) c.output += v3;
  }
}

void StreamServer::chatReplay() {
  uint64_t oldest = chatTotal_ - chatLog_.size();
  for (Conn& c : conns_) {
    if (!c.live() || !c.ingestClient(1)) continue;
    // Lines may have left the log while a client was behind. Moving it up to the oldest one kept
    // also keeps the index below from wrapping under zero.
    if (c.chatReplay < oldest) c.chatReplay = oldest;
    // A slow client pauses here and catches up later without losing lines.
    while (c.chatReplay < chatTotal_ && c.unsent() < kReplayBacklog) {
      c.output += chatLog_[c.chatReplay - oldest];
      ++c.chatReplay;
    }
  }
}
