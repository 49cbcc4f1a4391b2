/*
 * Runs one thread that keeps a loopback connection to the stream server and reconnects whenever it
 * is lost. Slot calls from other threads only leave pending values; each pass of the loop reads
 * and handles server messages, turns pending values into messages, adds rate, transport and sound,
 * and sends what the socket takes. Sound comes from a single producer through a ring, and its song
 * position through a sequence-counted anchor. A step that fails closes the socket and returns
 * false, after which the pass must not touch the connection again.
 */
#include "StreamClient.h"

#include "Ingest.h"
#include "IngestReader.h"
#include "IngestWriter.h"
#include "JsonText.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>

namespace {

// Texts go out clipped to the server's limit on a character boundary: one over-long
// value must not make the server drop the whole connection.
std::string clipFor(uint32_t type, const std::string& text) {
  return utf8Clip(text, ingestTextLimit(type));
}

}  // namespace

StreamClient::StreamClient() {
  sampleRate.store(48000.0);
  statusText.store("Open the RuvoStream app to start streaming");
  appBundleId.store("audio.ruvostream.app");
  talkOverPlay.store(true);
  viewMode.store(1);
  // -1 stands for no valid song position, here and wherever the loop stores it.
  songPosition.store(-1.0);
  installSlots();
}

// The loop captures this, so the thread has to be joined before the members go away.
StreamClient::~StreamClient() { stop(); }

// The slots never touch the socket. For single values a newer call replaces one not yet sent; chat
// lines, files and mutes are queued, so each is kept in order.
void StreamClient::installSlots() {
  setTalk = [this](bool on) { pendingTalk_.exchange(on ? 1 : 0); };
  // Both talk switches travel as the same message: 0 or 1 sets talking, while 2 or 3 carries bit 1
  // to mark talk-over-play, with bit 0 as its value.
  setTalkOverPlay = [this](bool on) { pendingTalkOverPlay_.exchange(on ? 3 : 2); };
  setOnlineShare = [this](bool on) { pendingShare_.exchange(on ? 1 : 0); };
  signIn = [this](std::string email, std::string password) {
    std::lock_guard<std::mutex> lock(clientMutex_);
    // The joining newline means a pending sign-in is never empty, so emptiness can stand for
    // nothing pending.
    pendingSignIn_ = email + "\n" + password;
  };
  signOut = [this] { pendingSignOut_.exchange(true); };
  signInWithBrowser = [this](bool signUp) { pendingBrowserSignIn_.exchange(signUp ? 1 : 0); };
  chooseViewMode = [this](int32_t mode) { pendingView_.exchange(mode); };
  chooseSide = [this](int32_t side) { pendingSide_.exchange(side); };
  // The 64-bit slot holds every 32-bit display id and still has -1 free for no choice.
  chooseShareDisplay = [this](uint32_t id) { pendingShareDisplay_.exchange(int64_t(id)); };
  openVideoWindow = [this] { pendingOpenVideo_.exchange(true); };
  openChatWindow = [this] { pendingOpenChat_.exchange(true); };
  postChat = [this](std::string text) {
    std::lock_guard<std::mutex> lock(clientMutex_);
    chatQueue_.push_back(std::move(text));
  };
  offerFile = [this](std::string path) {
    std::lock_guard<std::mutex> lock(clientMutex_);
    // Too many files or an over-long path are dropped silently. A path is not clipped, since a
    // shortened one would name another file.
    if (fileQueue_.size() < kMaxFiles && path.size() <= kMaxFilePath) {
      fileQueue_.push_back(std::move(path));
    }
  };
  changePassword = [this](std::string text) {
    std::lock_guard<std::mutex> lock(clientMutex_);
    pendingPassword_ = utf8Clip(text, kPasswordBytes);
    // The separate flag lets an empty text be sent too; testing the string would lose it. The
    // reference, output and microphone choices work the same way.
    passwordDue_ = true;
  };
  muteListener = [this](int32_t id, bool muted) {
    std::lock_guard<std::mutex> lock(clientMutex_);
    // Packs the listener and the switch into one number: id 7 gives 15 when muted and 14 when
    // unmuted.
    muteQueue_.push_back(id * 2 + (muted ? 1 : 0));
  };
  chooseRef = [this](std::string text) {
    std::lock_guard<std::mutex> lock(clientMutex_);
    pendingRef_ = std::move(text);
    refDue_ = true;
  };
  chooseOutput = [this](std::string text) {
    std::lock_guard<std::mutex> lock(clientMutex_);
    pendingOutput_ = std::move(text);
    outputDue_ = true;
  };
  chooseMic = [this](std::string text) {
    std::lock_guard<std::mutex> lock(clientMutex_);
    pendingMic_ = std::move(text);
    micDue_ = true;
  };
}

void StreamClient::start() {
  // A second start while running does nothing, so there is one loop thread at most.
  if (running_.exchange(true)) return;
  thread_ = std::thread([this] { loop(); });
}

void StreamClient::stop() {
  bool was = running_.exchange(false);
  // Only the call that cleared running_ joins, so repeated stops are harmless. It must not run on
  // the loop thread, which cannot join itself.
  if (was && thread_.joinable()) thread_.join();
  connected.store(false);
  listenerCount.store(0);
}

int StreamClient::tryConnect() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(ingestPort));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // Non-blocking mode is set after connecting, so connect() gives its final result directly while
  // later reads and writes cannot stall the loop. TCP_NODELAY keeps small messages from being held
  // back to be merged.
  int flags = ::fcntl(fd, F_GETFL, 0);
  int one = 1;
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Interleaves the two channels as the ring stores them, left first.
bool StreamClient::writeFrames(const float* left, const float* right, uint32_t n) {
  return ring_.write(n, [&](uint32_t i, float* frame) {
    frame[0] = left[i];
    frame[1] = right[i];
  });
}

void StreamClient::setTransport(uint64_t anchorFrame, double position, uint32_t flags) {
  // An odd count marks a write in progress; each release store orders the odd count
  // before the value, so a reader that sees a new value also sees the odd count.
  uint32_t seq = transportSeq_.load(std::memory_order_relaxed);
  // With one producer no locked increment is needed: a count of 4 becomes 5 during the write and 6
  // after it.
  transportSeq_.store(seq + 1, std::memory_order_relaxed);
  anchorFrame_.store(anchorFrame, std::memory_order_release);
  anchorPosition_.store(position, std::memory_order_release);
  transportFlags_.store(flags, std::memory_order_release);
  transportSeq_.store(seq + 2, std::memory_order_release);
}

StreamClient::Transport StreamClient::transport() const {
  Transport t;
  for (;;) {
    uint32_t before = transportSeq_.load(std::memory_order_acquire);
    t.anchorFrame = anchorFrame_.load(std::memory_order_acquire);
    t.position = anchorPosition_.load(std::memory_order_acquire);
    t.flags = transportFlags_.load(std::memory_order_acquire);
    // A copy counts only if the count was even and has not moved meanwhile; otherwise the three
    // values may come from different anchors and are read again.
    if (!(before & 1) && transportSeq_.load(std::memory_order_relaxed) == before) return t;
    std::this_thread::yield();
  }
}

uint64_t StreamClient::now() const {
  if (clock_) return clock_();
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

void StreamClient::loop() {
  // Starting both clocks at the present delays the first bare transport until a real silence has
  // passed.
  lastSound_ = lastBare_ = now();
  while (running_.load(std::memory_order_acquire)) {
    if (fd_ < 0) {
      connectStep();
      continue;
    }
    pass();
  }
  if (fd_ >= 0) disconnect();
}

void StreamClient::connectStep() {
  int fd = tryConnect();
  // Sound captured while not connected is discarded.
  ring_.skip(ring_.available());
  if (fd < 0) {
    // Waits up to 500 ms between attempts, in slices of 50 ms so that stop() is not held for the
    // whole wait.
    for (int i = 0; i < 10 && running_.load(std::memory_order_acquire); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return;
  }
  fd_ = fd;
  // Half a message left from the last connection would shift the framing of the new one, so both
  // buffers start empty.
  in_.clear();
  out_.clear();
  outSent_ = 0;
  sendRateNow.store(true);
  {
    std::lock_guard<std::mutex> lock(modelMutex);
    // Chat is emptied on a new connection and not on a loss, so old lines remain readable while
    // disconnected.
    chatList.clear();
  }
  chatVersion.fetch_add(1);
  // The hello must be the first message in the buffer. Role 0 is left unsent.
  appendIngestToServer(out_, IngestHello, kIngestVersion);
  if (role != 0) appendIngestToServer(out_, IngestRole, uint32_t(role));
  connected.store(true);
}

// Runs on the loop thread. Setting fd_ to -1 sends the loop back to connectStep(), and state that
// came from the server is cleared so that nothing stale is shown.
void StreamClient::disconnect() {
  ::close(fd_);
  fd_ = -1;
  connected.store(false);
  listenerCount.store(0);
  talkKnown.store(false);
  {
    std::lock_guard<std::mutex> lock(modelMutex);
    bool hadCams = !cams.empty();
    cams.clear();
    if (hadCams) cameraVersion.fetch_add(1);
    shareLinkText.clear();
  }
  onlineShareState.store(0);
  {
    std::lock_guard<std::mutex> lock(modelMutex);
    localLink.clear();
  }
}

bool StreamClient::pass() {
  pollfd p{fd_, POLLIN, 0};
  // Write readiness is asked for only with bytes waiting. An idle socket is nearly always
  // writable, so asking every time would end the 1 ms wait at once and spin the thread.
  if (out_.size() > outSent_) p.events |= POLLOUT;
  int ready = ::poll(&p, 1, 1);
  if (ready > 0 && (p.revents & (POLLERR | POLLNVAL))) {
    disconnect();
    return false;
  }
  // A hang-up also goes through the read, so bytes that arrived before it are still taken; recv()
  // then reports the end.
  if (ready > 0 && (p.revents & (POLLIN | POLLHUP))) {
    if (!readStep()) return false;
  }
  if (!parseStep()) return false;
  queueRequests();
  queueRate();
  queueSound();
  return sendStep();
}

bool StreamClient::readStep() {
  char buf[2048];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n > 0) {
    in_.append(buf, size_t(n));
    return true;
  }
  // No data yet or an interrupted call is no failure. A result of 0 means the server closed the
  // connection, and it falls through to disconnect().
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
  disconnect();
  return false;
}

bool StreamClient::parseStep() {
  // Whole messages are handled by offset and removed together at the end, which saves moving the
  // rest of the buffer per message. An incomplete tail stays for the next read.
  size_t used = 0;
  for (;;) {
    IngestResult r = readIngestFromServer(std::string_view(in_).substr(used));
    if (r.status == IngestRead::Malformed) {
      disconnect();
      return false;
    }
    if (r.status == IngestRead::NeedMore) break;
    handle(r.msg);
    used += r.msg.size;
  }
  in_.erase(0, used);
  return true;
}

void StreamClient::handle(const IngestMessage& m) {
  std::string payload(m.payload);
  switch (m.type) {
    case IngestStatus: {
      listenerCount.store(int32_t(m.arg));
      std::lock_guard<std::mutex> lock(modelMutex);
      localLink = std::move(payload);
      break;
    }
    case IngestTalkState: {
      // Two floats are read at bytes 0 and 4, so a shorter payload is ignored whole, flags
      // included.
      if (payload.size() < kIngestTalkStateBytes) break;
      micLevel.store(ingestF32(payload.data()));
      voicesLevel.store(ingestF32(payload.data() + 4));
      // The argument is a set of bits: 13 is 1 + 4 + 8, meaning microphone on, live and
      // talk-over-play, with no listener talking and no password set.
      micOn.store(m.arg & 1);
      listenerTalking.store(m.arg & 2);
      micLive.store(m.arg & 4);
      talkOverPlay.store(m.arg & 8);
      passwordSet.store(m.arg & 16);
      talkKnown.store(true);
      break;
    }
    case IngestList:
      if (m.arg == IngestListOutputs) {
        setOutBlob(payload);
      } else if (m.arg == IngestListRefs) {
        setRefBlob(payload);
      } else if (m.arg == IngestListPeople) {
        setPeopleBlob(payload);
      } else {
        setMicBlob(payload);
      }
      break;
    case IngestChatLine: {
      // Only the first newline separates the fields, so the text may contain more of them.
      size_t nl = payload.find('\n');
      if (nl == std::string::npos) break;
      addChatLine(m.arg != 0, payload.substr(0, nl), payload.substr(nl + 1));
      break;
    }
    case IngestShareLink: {
      {
        std::lock_guard<std::mutex> lock(modelMutex);
        shareLinkText = std::move(payload);
      }
      onlineShareState.store(int32_t(m.arg));
      break;
    }
    case IngestAccount: {
      savedPassword.store(m.arg & kIngestPasswordSaved);
      size_t nl = payload.find('\n');
      // A payload with no newline is all email and leaves the note empty.
      std::string email = nl == std::string::npos ? payload : payload.substr(0, nl);
      std::string note = nl == std::string::npos ? std::string() : payload.substr(nl + 1);
      int32_t state = int32_t(m.arg & 0xFF);
      bool changed = false;
      {
        std::lock_guard<std::mutex> lock(modelMutex);
        // The version moves only when state, email or note differ, so a repeated message causes no
        // refresh.
        if (state != accountState.load() || email != savedEmail || note != signInNote) {
          accountState.store(state);
          savedEmail = std::move(email);
          signInNote = std::move(note);
          changed = true;
        }
      }
      if (changed) accountVersion.fetch_add(1);
      break;
    }
    case IngestViewMode:
      viewMode.store(int32_t(m.arg));
      break;
    case IngestCamera: {
      size_t nl = payload.find('\n');
      if (nl == std::string::npos) break;
      setCam(int32_t(m.arg), payload.substr(0, nl), payload.substr(nl + 1));
      break;
    }
    case IngestShareDisplay:
      shareDisplay.store(m.arg);
      break;
    case IngestAB: {
      {
        std::lock_guard<std::mutex> lock(modelMutex);
        refName = std::move(payload);
      }
      abFlags.store(int32_t(m.arg));
      break;
    }
    default:
      break;
  }
}

void StreamClient::queueRequests() {
  {
    std::lock_guard<std::mutex> lock(clientMutex_);
    for (const std::string& text : chatQueue_) {
      appendIngestText(out_, IngestStudioChat, clipFor(IngestStudioChat, text));
    }
    chatQueue_.clear();
    for (const std::string& path : fileQueue_) appendIngestText(out_, IngestOfferFile, path);
    fileQueue_.clear();
    if (!pendingSignIn_.empty()) {
      appendIngestText(out_, IngestSignIn, clipFor(IngestSignIn, pendingSignIn_));
      pendingSignIn_.clear();
    }
  }
  // Taking and clearing are one atomic step, so a value stored at the same moment is either sent
  // now or kept for the next pass.
  if (pendingSignOut_.exchange(false)) appendIngestToServer(out_, IngestSignOut, 0);
  // 0 is a real choice in these slots, so -1 marks an empty one.
  if (int32_t v = pendingBrowserSignIn_.exchange(-1); v >= 0) {
    appendIngestToServer(out_, IngestBrowserSignIn, uint32_t(v));
  }
  if (int64_t v = pendingShareDisplay_.exchange(-1); v >= 0) {
    appendIngestToServer(out_, IngestShareDisplay, uint32_t(v));
  }
  if (int32_t v = pendingSide_.exchange(-1); v >= 0) appendIngestToServer(out_, IngestAB, uint32_t(v));
  if (int32_t v = pendingView_.exchange(-1); v >= 0) {
    appendIngestToServer(out_, IngestViewChoice, uint32_t(v));
  }
  if (pendingOpenVideo_.exchange(false)) appendIngestToServer(out_, IngestOpenWindow, 0);
  if (pendingOpenChat_.exchange(false)) appendIngestToServer(out_, IngestOpenWindow, 1);
  if (int32_t v = pendingShare_.exchange(-1); v >= 0) {
    appendIngestToServer(out_, IngestShareOnline, uint32_t(v));
  }
  if (int32_t v = pendingTalk_.exchange(-1); v >= 0) appendIngestToServer(out_, IngestTalk, uint32_t(v));
  if (int32_t v = pendingTalkOverPlay_.exchange(-1); v >= 0) {
    appendIngestToServer(out_, IngestTalk, uint32_t(v));
  }
  std::lock_guard<std::mutex> lock(clientMutex_);
  if (passwordDue_) {
    appendIngestText(out_, IngestPassword, pendingPassword_);
    passwordDue_ = false;
  }
  for (int32_t entry : muteQueue_) appendIngestToServer(out_, IngestMuteListener, uint32_t(entry));
  muteQueue_.clear();
  if (refDue_) {
    appendIngestText(out_, IngestRef, clipFor(IngestRef, pendingRef_));
    refDue_ = false;
  }
  if (outputDue_) {
    appendIngestText(out_, IngestOutput, clipFor(IngestOutput, pendingOutput_));
    outputDue_ = false;
  }
  if (micDue_) {
    appendIngestText(out_, IngestMic, clipFor(IngestMic, pendingMic_));
    micDue_ = false;
  }
}

void StreamClient::queueRate() {
  bool now = sendRateNow.exchange(false);
  // The rate goes out after a connect or request, and otherwise on every 500th pass. Either way
  // the count starts over.
  if (now || ++passesSinceRate_ >= kRatePasses) {
    appendIngestToServer(out_, IngestRate, uint32_t(std::lround(sampleRate.load())));
    passesSinceRate_ = 0;
  }
}

void StreamClient::queueSound() {
  // The amount is fixed on entry, so sound arriving meanwhile waits for the next pass and cannot
  // keep this loop going.
  uint32_t queued = ring_.available();
  bool hadSound = queued > 0;
  while (queued > 0) {
    // Must be read before the ring is drained: it is the number of the chunk's first frame.
    uint64_t sent = ring_.read();
    uint32_t n = std::min(kChunkFrames, queued);
    queued -= n;
    // When the server falls behind, the chunk is dropped with its transport. The skip still
    // advances the frame count, so later positions remain right.
    if (out_.size() - outSent_ > kMaxUnsent) {
      ring_.skip(n);
    } else {
      Transport t = transport();
      double p = t.position;
      // Moves the anchored position to this chunk: anchor 48000 at 10.0 s, first frame 72000 and a
      // rate of 48000 give 10.5 s. The signed cast lets a chunk from before the anchor give an
      // earlier position.
      if (t.flags & kIngestPlaying) p += double(int64_t(sent - t.anchorFrame)) / sampleRate.load();
      songPosition.store((t.flags & kIngestPositionValid) ? p : -1.0);
      appendIngestTransport(out_, t.flags, p);
      chunk_.resize(size_t(n) * 2);
      ring_.read(chunk_.data(), n);
      appendIngestSound(out_, chunk_.data(), n);
    }
  }
  queueBareTransport(hadSound);
}

void StreamClient::queueBareTransport(bool hadSound) {
  uint64_t t0 = now();
  if (hadSound) {
    lastSound_ = t0;
    return;
  }
  // With no sound for over 100 ms the transport is sent alone, at most once in 50 ms, so the
  // position still reaches the server while nothing plays. It is sent as anchored, without
  // advancing.
  if (t0 - lastSound_ > 100 && t0 - lastBare_ > 50) {
    lastBare_ = t0;
    Transport t = transport();
    songPosition.store((t.flags & kIngestPositionValid) ? t.position : -1.0);
    appendIngestTransport(out_, t.flags, t.position);
  }
}

bool StreamClient::sendStep() {
  while (outSent_ < out_.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // could end the whole process.
    ssize_t n = ::send(fd_, out_.data() + outSent_, out_.size() - outSent_, MSG_NOSIGNAL);
    if (n > 0) {
      outSent_ += size_t(n);
      continue;
    }
    if (n == 0) break;
    // A full socket buffer keeps the rest for a later pass.
    if (errno == EAGAIN || errno == EINTR) break;
    disconnect();
    return false;
  }
  if (outSent_ == out_.size()) {
    out_.clear();
    outSent_ = 0;
  } else if (outSent_ > 65536) {
    out_.erase(0, outSent_);
    outSent_ = 0;
  }
  return true;
}
