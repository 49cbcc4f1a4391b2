// The loop thread: one pass after another, each a fixed list of steps.
#include "StreamServer.h"

#include "IngestPeer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace {
// Intervals are in milliseconds and are checked once per pass, so a job can run slightly late but
// not early.
constexpr uint64_t kStatusEvery = 300;
constexpr uint64_t kTalkEvery = 80;
constexpr uint64_t kListEvery = 2000;
constexpr size_t kFanBacklog = 196608;
constexpr size_t kFanScreenBacklog = 81920;
constexpr size_t kSoundBacklog = 49152;
// Used twice in sendStep: a download is topped up while less than this is unsent, and sent bytes
// are cut off the buffer once they exceed it.
constexpr size_t kSendChunk = 65536;
}  // namespace

// Clearing running_ lets the current pass finish before the loop ends.
void StreamServer::loop() {
  while (running_.load()) pass();
}

// The order matters. Counting comes before the steps that use the counts, and musicPlayingStep
// looks at the mix before studioSoundStep drains it. sendStep follows the steps that queue output,
// so their data can leave in the same pass. Steps only mark connections dead; removeDead erases
// them last, while nobody else is walking the list.
void StreamServer::pass() {
  pollAndRead();
  acceptNew();
  countConnections();
  passwordChangeStep();
  muteSync();
  storeCounts();
  pluginStep();
  statusJob();
  talkJob();
  queuesStep();
  chatReplay();
  listJob();
  picturesStep();
  screenStatesStep();
  keyRequestsStep();
  resendStep();
  musicPlayingStep();
  viewAnnounceStep();
  upslowStep();
  abStep();
  talkplayAnnounceStep();
  studioSoundStep();
  staleVoicesStep();
  micVoiceBlocksStep();
  sendStep();
  guardStep();
  removeDead();
}

void StreamServer::pollAndRead() {
  std::vector<pollfd> fds;
  fds.reserve(conns_.size() + 2);
  fds.push_back(pollfd{listenSocket_, POLLIN, 0});
  fds.push_back(pollfd{ingestSocket_, POLLIN, 0});
  uint64_t now = nowMs();
  for (const Conn& c : conns_) {
    short events = POLLIN;
    // Write readiness is asked for only when there is something that may go out now. An idle
    // socket is nearly always writable and would end every wait at once.
    if (c.unsent() > 0 && c.holdUntil <= now) events |= POLLOUT;
    fds.push_back(pollfd{c.socket, events, 0});
  }
  // Waits at most 1 ms, so the timed steps keep running without any traffic.
  int ready = ::poll(fds.data(), fds.size(), 1);
  if (ready <= 0) return;
  for (size_t i = 0; i < conns_.size(); ++i) {
    Conn& c = conns_[i];
    // The two listening sockets come first, so connection i has entry i + 2. This holds because
    // connections are added and removed only in later steps.
    short rev = fds[i + 2].revents;
    if (rev & (POLLERR | POLLNVAL)) {
      c.dead = true;
      continue;
    }
    // A hang-up is read as well: recv then returns what is left, and finally 0.
    if (!(rev & (POLLIN | POLLHUP))) continue;
    ssize_t n = ::recv(c.socket, recvBuffer_.data(), recvBuffer_.size(), 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      c.dead = true;
      continue;
    }
    if (n < 0) continue;
    // A connection on its way out, or one that is being sent a file, takes no more input;
    // reading still notices the hang-up. (Pipelined requests behind a download are dropped.)
    if (c.dead || c.closeAfterFlush || c.files.downloading()) continue;
    // Each received piece restarts the stall clock that guardStep checks.
    if (c.upload) c.files.lastInput = nowMs();
    c.input.append(recvBuffer_.data(), static_cast<size_t>(n));
    // An upload is tested before WebSocket and HTTP, so its body bytes are not parsed as a new
    // request.
    if (c.ingest) {
      handleIngest(c);
    } else if (c.upload) {
      handleUpload(c);
    } else if (c.ws) {
      handleWs(c);
    } else {
      handleHttp(c);
    }
  }
}

void StreamServer::acceptNew() {
  for (int which = 0; which < 2; ++which) {
    int listening = which == 0 ? listenSocket_ : ingestSocket_;
    bool ingest = which == 1;
    // Listeners are refused kIngestReserve places early, so a full house still leaves room for a
    // sound source.
    size_t room = ingest ? kMaxConns : kMaxConns - kIngestReserve;
    // Takes everyone waiting. The sockets do not block, so an empty queue ends the loop with an
    // error from accept4.
    for (;;) {
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      int fd = ::accept4(listening, reinterpret_cast<sockaddr*>(&peer), &len,
                         SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        break;
      }
      // A connection over the limit is accepted and closed at once, which takes it out of the
      // waiting queue.
      if (conns_.size() >= room) {
        ::close(fd);
        continue;
      }
      // Without this option small writes could be held back to be joined with later ones, which
      // adds delay to sound.
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // The ingest port takes password, share and file commands: only processes of
      // the app's own user may use it.
      if (ingest && !ingestPeerIsOwnUser(fd)) {
        ::close(fd);
        continue;
      }
      uint32_t address = ntohl(peer.sin_addr.s_addr);
      // A nonzero override replaces the address of every listener connection, but not of ingest
      // ones.
      if (!ingest && peerOverride_.load() != 0) address = peerOverride_.load();
      adopt(fd, ingest, address);
    }
  }
}

void StreamServer::adopt(int fd, bool ingest, uint32_t address) {
  Conn c;
  c.socket = fd;
  c.ingest = ingest;
  c.opened = nowMs();
  // An ingest connection has no request head or upgrade to finish, so the settle limit in
  // guardStep must not apply to it.
  c.settled = ingest;
  // The system reuses socket numbers, so the serial tells a new connection from an earlier one
  // with the same number.
  c.serial = ++acceptSerial_;
  c.local = ingest || peerIsLocal(address);
  // The list may move in memory here, so a Conn reference must not be kept across this call.
  conns_.push_back(std::move(c));
  if (ingest) {
    ab_.setA(fd);  // the newest source wins
    events_.onIngestConnected();
  }
}

void StreamServer::countConnections() {
  listeners_ = screens_ = screensLight_ = screensFull_ = plugins_ = 0;
  for (const Conn& c : conns_) {
    if (c.dead) continue;
    if (c.listener()) ++listeners_;
    // Viewers without h264 count only as screens, so light and full together can be fewer than the
    // total.
    if (c.viewer()) {
      ++screens_;
      if (c.pictures.h264 && c.pictures.light) ++screensLight_;
      if (c.pictures.h264 && !c.pictures.light) ++screensFull_;
    }
    // Connections in the A-source or B role are left out, so they do not keep songPosition alive
    // in pluginStep.
    if (c.ingestClient() && !c.roleA && !c.roleB) ++plugins_;
  }
}

void StreamServer::passwordChangeStep() {
  // Reading the flag also clears it, so each change is handled once.
  if (!passwordChanged_.exchange(false)) return;
  std::string key;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    key = sessionKey_;
  }
  if (key.empty()) return;  // removing the password turns nobody away
  for (Conn& c : conns_) {
    // Listeners and viewers that gave another password; fan feeds show the fan key.
    if (c.dead || !(c.soundPeer() || c.viewer()) || c.fan || sameSecret(key, c.passwordKey)) continue;
    // The notice is queued before the connection is set to close. sendStep marks it dead only when
    // the queue is empty, and pollAndRead ignores its input until then.
    sendText(c, "{\"type\":\"password\",\"wrong\":false}");
    c.ws = false;
    c.screen = false;
    c.closeAfterFlush = true;
  }
}

void StreamServer::storeCounts() {
  listenerCount.store(listeners_);
  demand_.setViewers(screens_, screensLight_, screensFull_);
  trackVisits();
  peopleMessage();
}

void StreamServer::pluginStep() {
  pluginCount_.store(plugins_);
  if (plugins_ == 0) songPosition.store(-1.0);
}

void StreamServer::statusJob() {
  uint64_t now = nowMs();
  // Subtracting times instead of comparing them with a stored deadline keeps the test simple; the
  // timer restarts from the current time, so missed beats are not made up.
  if (now - statusTimer_ < kStatusEvery) return;
  statusTimer_ = now;
  std::string url = computeUrl();
  {
    std::lock_guard<std::mutex> lock(modelMutex);
    localLink = url;
  }
  refreshLocalNets();
  sendIngestStatus();
  uint32_t version = accountVersion.load();
  // An account change is noticed on the status beat, up to about 300 ms late. resendStep comes
  // later in the same pass and sends every sound peer a fresh hello.
  if (version != lastAccountVersion_) {
    lastAccountVersion_ = version;
    resend_.store(true);
  }
}

void StreamServer::talkJob() {
  if (!talkback_) return;
  uint64_t now = nowMs();
  if (now - talkTimer_ < kTalkEvery) return;
  talkTimer_ = now;
  sendTalkState();
}

void StreamServer::queuesStep() {
  std::vector<std::string> say;
  std::vector<std::string> announce;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Swapping with an empty list keeps the lock short, and studioSay then runs without holding
    // mutex_.
    say.swap(sayQueue_);
  }
  for (const std::string& line : say) studioSay(line);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    announce.swap(announceQueue_);
  }
  for (const std::string& path : announce) announceFile(path);
}

void StreamServer::listJob() {
  if (!talkback_) return;
  uint64_t now = nowMs();
  if (now - listTimer_ < kListEvery) return;
  listTimer_ = now;
  sendLists();
}

void StreamServer::picturesStep() {
  std::vector<ScreenMsg> pictures;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pictures.swap(screenQueue_);
  }
  bool slow = false;
  for (const Conn& c : conns_) {
    if (c.dead) continue;
    // One fan connection over its limit is enough to count the whole pass as slow.
    if (c.fan && c.unsent() > kFanBacklog) slow = true;
    if (c.viewer() && c.viewerId.rfind("fan", 0) == 0 && c.unsent() > kFanScreenBacklog) {
      slow = true;
    }
  }
  // The level is read after this pass has been noted, so the demand for pictures follows the
  // newest state.
  strain_.notePass(slow);
  strain_.tick(nowMs());
  demand_.setUploadLevel(strain_.level());
  size_t largest = 0;
  for (const Conn& c : conns_) {
    if (c.live() && c.soundPeer()) largest = std::max(largest, c.unsent());
  }
  // Set before deliverPictures, which uses it for viewers that have no viewer id.
  soundBackedUp_ = largest > kSoundBacklog;
  deliverPictures(pictures);
}

void StreamServer::resendStep() {
  if (!resend_.exchange(false)) return;
  if (talkback_) talkback_->setRate(sampleRate.load());
  for (Conn& c : conns_) {
    if (c.live() && c.soundPeer()) sendText(c, helloFor(c.socket));
  }
}

void StreamServer::musicPlayingStep() {
  uint64_t now = nowMs();
  // Must run before studioSoundStep, which empties the mix; afterwards no sound would ever be seen
  // here.
  if (mix_.available() > 0) lastSound_ = now;
  MusicPlaying rule;
  rule.transportPlaying = (flagsInEffect_ & 1u) != 0;
  rule.lastSound = lastSound_;
  rule.lastBareTransport = lastBareTransport_;
  rule.hasB = ab_.b() >= 0;
  rule.aPlaying = ab_.aPlaying();
  rule.bPlaying = ab_.bPlaying();
  // The sound steps later in this pass use the result for the block flags and to decide whether
  // the microphone is mixed in.
  musicPlaying_ = rule.at(now);
  // The studio microphone runs only while the music does not play.
  if (talkback_) talkback_->setGate(!musicPlaying_);
}

void StreamServer::viewAnnounceStep() {
  // The flag is cleared even while signed out, so an announcement made then is dropped, not kept
  // for later.
  if (!viewAnnounce_.exchange(false) || accountState.load() != 2) return;
  sendToSoundPeers("{\"type\":\"view\",\"show\":true}");
}

void StreamServer::upslowStep() {
  int change = strain_.upslowStep(nowMs());
  if (change == 0) return;
  std::string msg = change > 0 ? "{\"type\":\"upslow\",\"on\":true}" : "{\"type\":\"upslow\",\"on\":false}";
  sendToListeners(msg);
}

void StreamServer::talkplayAnnounceStep() {
  if (!talkplayAnnounce_.exchange(false)) return;
  std::string msg = talkOverPlay.load() ? "{\"type\":\"talkplay\",\"on\":true}"
                                        : "{\"type\":\"talkplay\",\"on\":false}";
  sendToSoundPeers(msg);
}

void StreamServer::sendStep() {
  uint64_t now = nowMs();
  for (Conn& c : conns_) {
    if (c.dead || c.holdUntil > now) continue;
    while (c.sent < c.output.size()) {
      // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a signal that would
      // end the process.
      ssize_t n = ::send(c.socket, c.output.data() + c.sent, c.output.size() - c.sent,
                         MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        c.sent += static_cast<uint64_t>(n);
        continue;
      }
      // A full socket buffer is no failure: the rest stays queued for a later pass.
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) c.dead = true;
      break;
    }
    if (c.dead) continue;
    // The 101 is the first thing queued on a WebSocket: once it is out, the upgrade is done.
    if (!c.settled && c.ws && c.sent >= c.upgradeBytes) c.settled = true;
    bool complete = false;
    // The file is read in pieces as the peer takes them, so a large download never sits in memory
    // whole. Data added here also keeps the buffer from counting as empty below, so the close
    // waits for the last piece.
    if (c.files.downloading() && c.unsent() < kSendChunk &&
        !files_.continueDownload(c.files, c.output, kSendChunk, complete)) {
      c.closeAfterFlush = true;
      if (!complete) c.dead = true;  // the file shrank: it cannot fill the promised length
    }
    if (c.sent >= c.output.size()) {
      c.output.clear();
      c.sent = 0;
      if (c.closeAfterFlush) c.dead = true;
    } else if (c.sent > kSendChunk) {
      c.output.erase(0, c.sent);
      c.sent = 0;
    }
  }
}

// Limits that keep one peer from holding memory or a slot: output it does not read,
// a request head or upgrade it does not finish, an upload it stops sending.
void StreamServer::guardStep() {
  uint64_t now = nowMs();
  for (Conn& c : conns_) {
    if (c.dead) continue;
    if (c.unsent() > kMaxUnsent) {
      c.dead = true;
      // The flag keeps further cases out of the log.
      if (!loggedUnread_) {
        loggedUnread_ = true;
        log("server: closed a connection that stopped reading (" + std::to_string(c.unsent() / 1024) +
            " KiB unsent)");
      }
    } else if (!c.settled && now - c.opened >= kSettleMs) {
      c.dead = true;
    } else if (c.upload && now - c.files.lastInput >= kUploadStallMs) {
      c.dead = true;  // the removal deletes the part file
    }
  }
  // The first wrong password is logged at once; later ones are added up until the interval has
  // passed.
  if (wrongPasswords_ > 0 && (wrongPasswordLogAt_ == 0 || now - wrongPasswordLogAt_ >= kWrongPasswordLogMs)) {
    wrongPasswordLogAt_ = now;
    log("server: " + std::to_string(wrongPasswords_) + " wrong session password(s) in the last minute");
    wrongPasswords_ = 0;
  }
}

void StreamServer::removeDead() {
  // Going backwards, an erase shifts only entries that were already visited.
  for (size_t i = conns_.size(); i-- > 0;) {
    Conn& c = conns_[i];
    if (!c.dead) continue;
    // Copied because the reference no longer belongs to this connection after the erase.
    int32_t id = c.socket;
    // The empty picture tells everyone that the camera is gone, since its owner can no longer send
    // the off message.
    if (c.cameraOn && events_.onListenerVideo) {
      events_.onListenerVideo(id, c.name, std::string());
      camToPlugins(id, c.name, std::string());
      camToPeers(id, c.name, std::string());
    }
    closeConn(c);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      people_.forget(id);
    }
    conns_.erase(conns_.begin() + static_cast<std::ptrdiff_t>(i));
    // Runs after the erase, so the search for a new A cannot find the connection that just left.
    // With no source left, A becomes -1.
    if (id == ab_.b()) ab_.dropB();
    if (id == ab_.a()) ab_.setA(lastIngestWithoutRoleB());
  }
}
