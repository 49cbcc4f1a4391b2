// The app's own listener server and the hub of its sound sources: two listening
// sockets, every accepted connection, and one loop thread that does all socket work.
// Other threads reach it only through its thread-safe setters and getters; the loop picks
// their work up on its next pass. The rules live in the parts it wires together:
// AbSelector, SoundDelivery, VoiceMix, PicturePacer, PictureDemand, People.
#pragma once

#include "AbSelector.h"
#include "FileExchange.h"
#include "FrameRing.h"
#include "JsonText.h"
#include "MusicPlaying.h"
#include "People.h"
#include "PictureDemand.h"
#include "PicturePacer.h"
#include "SoundDelivery.h"
#include "Slot.h"
#include "StreamStatus.h"
#include "TalkSink.h"
#include "UploadStrain.h"
#include "VoiceMix.h"
#include "WsFrame.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

struct IngestMessage;

class StreamServer : public StreamStatus {
 public:
  static constexpr int kIngestPort = 9419;
  static constexpr int kFirstListenerPort = 9420;
  static constexpr int kLastListenerPort = 9439;
  static constexpr size_t kMaxConns = 96;
  // Listener-port accepts stop this many short of kMaxConns, so that outside sockets
  // can never lock the studio's own ingest sources out.
  static constexpr size_t kIngestReserve = 8;
  static constexpr uint32_t kRingFrames = 32768;
  static constexpr size_t kChatLogMax = 60;
  // Unsent output above this belongs to a peer that stopped reading: it is closed. Well
  // above what sound (524287 bytes), camera copies and paced pictures can leave queued.
  static constexpr size_t kMaxUnsent = 2u << 20;
  static constexpr uint64_t kSettleMs = 10000;
  static constexpr uint64_t kUploadStallMs = 30000;
  static constexpr uint64_t kWrongPasswordHoldMs = 1000;
  static constexpr uint64_t kWrongPasswordLogMs = 60000;

  // One accepted connection. Its socket number is the listener id everywhere. Movable,
  // not copyable: the loop compacts the list by moving later records down. Descriptors
  // are closed by the loop's removal step, never by the destructor.
  struct Conn {
    // ---- the core: socket, kind, input and output, admission ----
    int32_t socket = -1;
    // Unique per accepted connection; socket numbers are reused, this is not.
    uint64_t serial = 0;
    bool ws = false;
    bool screen = false;
    bool fan = false;
    bool control = false;
    bool ingest = false;
    bool upload = false;
    bool dead = false;
    bool closeAfterFlush = false;
    std::string input;
    std::string output;
    uint64_t sent = 0;
    WsMessages fragments;  // the open fragmented message and its opcode
    // The peer is on this machine or its local networks (decided at accept).
    bool local = true;
    std::string passwordKey;
    std::string viewerId;
    // Accept time; until the connection is settled (a whole request head read, or for a
    // WebSocket its 101 sent) it must settle within kSettleMs or it is closed.
    uint64_t opened = 0;
    bool settled = false;
    size_t upgradeBytes = 0;  // length of the queued 101 at the start of the output
    // A wrong password's answer waits until then before it is sent.
    uint64_t holdUntil = 0;

    // ---- a listener's page: its name, chat, reactions, camera and mute ----
    std::string name;
    bool appClient = false;
    bool muted = false;
    bool rtc = false;  // the relay's control link takes the voices as Opus frames
    uint64_t chatWindowStart = 0;
    int32_t chatCount = 0;
    uint64_t lastReaction = 0;
    bool cameraOn = false;
    uint64_t lastCamera = 0;
    uint64_t lastPeerCamera = 0;
    // The people list changed since this connection last got it.
    bool peopleOwed = false;

    // ---- an ingest client ----
    uint32_t ingestVersion = 0;
    uint64_t chatReplay = 0;
    bool roleA = false;
    bool roleB = false;
    // The sample rate this ingest client announced; 0 = none yet.
    double ingestRate = 0.0;

    // ---- the records the loop's parts keep for this connection ----
    FileExchange::Transfer files;   // upload connections and downloads
    SoundDelivery::Peer sound;      // sound peers
    VoiceMix::Voice voice;          // sound peers
    PicturePacer::Viewer pictures;  // viewers

    Conn();
    ~Conn();
    Conn(Conn&&) noexcept;
    Conn& operator=(Conn&&) noexcept;

    size_t unsent() const { return output.size() - sent; }
    bool live() const { return !dead; }

    // The kinds of peer, once the request head is read. Liveness is not part of them.
    // A `/ws3` sound connection: a listener's page or a relay fan feed.
    bool soundPeer() const { return ws && !screen; }
    // A `/ws3` listener: a person's page, or the relay's control link (`ctl=1`).
    bool listener() const { return soundPeer() && !fan; }
    // The relay's fan feed: the studio's sound, fanned out to the relay's listeners.
    bool fanFeed() const { return soundPeer() && fan; }
    // A `/ws3/screen` picture connection (a person's or the relay's).
    bool viewer() const { return ws && screen; }
    // An ingest client (source, plug-in, the app's panel) that speaks this version or later.
    bool ingestClient(uint32_t minVersion = 0) const { return ingest && ingestVersion >= minVersion; }
  };

  // An encoded picture from the picture sources, without its WebSocket header.
  struct ScreenMsg {
    std::string frame;
    bool key = false;
  };
  // One listener's visit to the session (system clock ms; left 0 while present).
  struct Visit {
    std::string name;
    int64_t joined = 0;
    int64_t left = 0;
  };
  // The visits since the room last started empty, and when it started (0: never).
  struct VisitList {
    std::vector<Visit> visits;
    int64_t start = 0;
  };

  StreamServer();
  ~StreamServer() override;

  // Binds the ingest port on 127.0.0.1 and the first free listener port on all
  // addresses, moved by RUVOSTREAM_PORT_OFFSET, and starts the loop thread.
  bool start();
  bool startAt(int portOffset);
  void stop();
  bool running() const { return running_.load(); }

  std::string computeUrl() const;
  static std::string localIP();
  static int32_t maxListeners();
  // Lowercase hex SHA-256 of "quillfence:" + password; "" for an empty password.
  static std::string passwordKeyFor(const std::string& password);

  // Thread-safe setters.
  void setPassword(const std::string& password);
  void sendChat(const std::string& text);
  void shareFile(const std::string& path);
  void setListenerMuted(int32_t id, bool muted);
  void sendScreen(std::string&& frame, bool key);

  // A copy of the visit list, from any thread.
  VisitList visitList() const;

  std::string hello() const;
  std::string helloFor(int id) const;
  std::string abJson() const;

  // Test seams: a steady millisecond clock (set before start), and a peer address
  // (IPv4, host order) that replaces every accepted listener-port peer; 0 = real peers.
  void setClock(std::function<uint64_t()> clock) { clock_ = std::move(clock); }
  void setPeerOverride(uint32_t address) { peerOverride_.store(address); }
  // For a server that was not started: take a connected socket as the accept step
  // would (no peer check), and run one pass of the loop on the caller's thread.
  void adoptForTest(int fd, bool ingest) { adopt(fd, ingest, 0x7f000001u); }
  void runPassForTest() { pass(); }
  // Test seam: where the server's log lines go (empty: the app's log).
  void setLogForTest(std::function<void(const std::string&)> log) { log_ = std::move(log); }
  // Read-only views of the loop's parts, for tests (loop thread, or a server not started).
  const AbSelector& selector() const { return ab_; }
  // The mix ring, for a test that feeds it as the feeding source would or checks that it
  // was consumed; and a tap that sees every block the ring takes, as it is written.
  rv::FrameRing<2>& mixRingForTest() { return mix_; }
  void setMixTapForTest(std::function<void(const float* frames, uint32_t count)> tap) {
    mixTap_ = std::move(tap);
  }

  // The callbacks the server raises (on its loop thread). Each slot may be bound from
  // another thread at any time, also while the server runs.
  struct Events {
    Slot<void()> onIngestConnected;
    Slot<void(int32_t id, std::string name, std::string jpeg)> onListenerVideo;
    Slot<void(int32_t listening)> onListenerJoined;
    Slot<void(std::string name, std::string text)> onListenerChat;
    Slot<void(std::string text)> onStudioChat;
    Slot<void(std::string who, std::string name, std::string path)> onFileReceived;
  };
  Events& events() { return events_; }

  // What the picture sources are asked for: viewer counts, key requests, sharing.
  PictureDemand& pictureDemand() { return demand_; }
  const PictureDemand& pictureDemand() const { return demand_; }
  // Publishes whether a picture channel (0 screen, 1 camera) is shared; a change makes
  // every listener's hello be sent again.
  void setChannelShared(int channel, bool shared) {
    if (demand_.setShared(channel, shared)) resend_.store(true);
  }

  // Set by the app; each from any thread unless it says otherwise.
  void setTalkback(TalkSink* talkback) { talkback_ = talkback; }  // before start
  void setFanKey(const std::string& key);
  void setReceiveFolders(std::vector<std::string> folders) { files_.setReceiveFolders(std::move(folders)); }
  void setShareToken(const std::string& token);
  void setSharing(bool on) { sharing_.store(on); }
  bool sharing() const { return sharing_.load(); }
  void setListenersMaySwitch(bool on) { listenersMaySwitch_.store(on); }
  bool listenersMaySwitch() const { return listenersMaySwitch_.load(); }
  // Flips whether listeners may switch sides; answers the value before.
  bool flipListenersMaySwitch() {
    bool was = listenersMaySwitch_.load();
    while (!listenersMaySwitch_.compare_exchange_weak(was, !was)) {
    }
    return was;
  }
  // The A/B side asked for (0 A, 1 B), by the app, a listener or an ingest client.
  int32_t requestedSide() const { return requestedSide_.load(); }
  void setRequestedSide(int32_t side) { requestedSide_.store(side); }
  int32_t exchangeRequestedSide(int32_t side) { return requestedSide_.exchange(side); }
  // While held, side B is never applied; answers the value before.
  bool exchangeAbHold(bool on) { return abHold_.exchange(on); }
  // Ask the loop to tell listeners of a new view, or of talk over play, on its next pass.
  void announceView() { viewAnnounce_.store(true); }
  void announceTalkplay() { talkplayAnnounce_.store(true); }

  // Read by the app.
  int32_t listenerPort() const { return listenerPort_.load(); }  // 0 while stopped
  int32_t pluginCount() const { return pluginCount_.load(); }

  // Test seams: the flags the loop takes on its next pass, without taking them; clearing
  // the hello resend; a plug-in count for a server that is not started.
  bool viewAnnounceDue() const { return viewAnnounce_.load(); }
  bool talkplayAnnounceDue() const { return talkplayAnnounce_.load(); }
  bool resendDue() const { return resend_.load(); }
  void clearResendForTest() { resend_.store(false); }
  void setPluginCountForTest(int32_t count) { pluginCount_.store(count); }
  // The connection with this listener id (its socket number), or null; and how many
  // connections the server holds. Loop thread, or a server that was not started.
  Conn* connForTest(int32_t id);
  size_t connCountForTest() const { return conns_.size(); }
  // Closes every descriptor the connections hold, for a server that was not started.
  void closeConnsForTest();

  // ---- loop thread only (or a server that was not started) ----
  const std::vector<std::string>& chatLog() const { return chatLog_; }
  const std::vector<FileExchange::SharedFile>& sharedFiles() const { return files_.shared(); }
  uint64_t chatTotal() const { return chatTotal_; }
  bool musicPlaying() const { return musicPlaying_; }
  uint64_t nowMs() const;

 private:
  void loop();
  void pass();

  // Reading and answering connections.
  void handleHttp(Conn& c);
  void handleWs(Conn& c);
  void handleWsMessage(Conn& c, int opcode, const std::string& message);
  void handleIngest(Conn& c);
  void handleUpload(Conn& c);
  void sendText(Conn& c, const std::string& json);
  // One broadcast per kind of peer, to the live ones; `except` is left out.
  void sendToSoundPeers(const std::string& json, const Conn* except = nullptr);
  void sendToListeners(const std::string& json);
  void sendToViewers(const std::string& json);
  void sendToIngest(const std::string& bytes, uint32_t minVersion);
  void studioSay(const std::string& text);
  // Keeps a chat line for the status model and for ingest clients' replay.
  void recordChat(bool mine, const std::string& name, const std::string& text);
  void abPush(const float* frames, uint32_t n);
  void announceFile(const std::string& path);
  void camToPeers(int id, const std::string& name, const std::string& jpeg);
  void camToPlugins(int id, const std::string& name, const std::string& jpeg);
  void trackVisits();
  // Sound (StreamServer_sound.cpp). A block of the studio's sound to every sound peer;
  // `micApart` when addMic kept the studio microphone out of the frames (a relay mixes
  // for its own listeners).
  void emitBlock(uint32_t counter, uint32_t flags, double position, float* frames, uint32_t count,
                 bool micApart);
  void sendBlock(uint32_t counter, uint32_t flags, double position, const float* frames,
                 uint32_t count);
  void deliver(Conn& c, bool shared, uint32_t counter, uint32_t flags, double position,
               const float* frames, uint32_t count);
  // Mixes the studio microphone into the frames; true when it was kept apart instead.
  bool addMic(float* frames, uint32_t count, uint32_t available);
  // Files (StreamServer_files.cpp).
  void uploadReply(Conn& c, const FileExchange::Reply& reply);

  // The steps of one pass, in order.
  void pollAndRead();
  void acceptNew();
  void adopt(int fd, bool ingest, uint32_t address);
  void countConnections();
  void passwordChangeStep();
  void muteSync();
  void storeCounts();
  void peopleMessage();
  void pluginStep();
  void statusJob();
  void talkJob();
  void queuesStep();
  void chatReplay();
  void listJob();
  void picturesStep();
  void deliverPictures(std::vector<ScreenMsg>& pictures);
  void screenStatesStep();
  void keyRequestsStep();
  void resendStep();
  void musicPlayingStep();
  void viewAnnounceStep();
  void upslowStep();
  void abStep();
  void talkplayAnnounceStep();
  void studioSoundStep();
  void staleVoicesStep();
  void micVoiceBlocksStep();
  void sendStep();
  void guardStep();
  void removeDead();
  void log(const std::string& line);
  void wrongPassword(Conn& c);

  // Parts of the steps that the ingest and file handling fill in.
  void sendIngestStatus();
  void sendTalkState();
  void sendLists();
  void beginUpload(Conn& c, const std::string& target);
  void handleFileDownload(Conn& c, const std::string& target);

  // Admission.
  void plainRoute(Conn& c, const std::string& request, const std::string& target);
  void upgrade(Conn& c, const std::string& request, const std::string& target,
               const std::string& wsKey);
  bool outsideAllowed(const Conn& c, const std::string& request, const std::string& target);
  bool fanKeyMatches(const std::string& presented);
  bool tokenInTarget(const std::string& target);
  // Secrets are compared in constant time, so timing tells nothing about them.
  static bool sameSecret(const std::string& a, const std::string& b);
  bool peerIsLocal(uint32_t address) const;
  void refreshLocalNets();
  void reply(Conn& c, const std::string& head, const std::string& body = {});

  void closeConn(Conn& c);

  // Ingest and A/B helpers (StreamServer_ingest.cpp, StreamServer_ab.cpp).
  void ingestMessage(Conn& c, const IngestMessage& m, std::string_view after);
  int32_t lastIngestWithoutRoleB() const;
  int32_t targetSide() const;
  bool feeds(const Conn& c) const;
  void applyFeedingRate();
  void writeMix(const float* frames, uint32_t n);
  // Visits and mutes (StreamServer_visits.cpp).
  int64_t wallMs() const;
  std::string peopleBlob();

  // Set by the app (see the setters above).
  std::atomic<int32_t> listenerPort_{0};
  std::atomic<int32_t> pluginCount_{0};
  TalkSink* talkback_ = nullptr;
  Events events_;
  PictureDemand demand_;
  std::atomic<int32_t> requestedSide_{0};
  std::atomic<bool> listenersMaySwitch_{true};
  std::atomic<bool> abHold_{false};
  std::atomic<bool> sharing_{false};
  std::atomic<bool> talkplayAnnounce_{false};
  std::atomic<bool> viewAnnounce_{false};
  std::atomic<bool> resend_{false};
  // Guards the say, announce and screen queues, the muted set, the session password key
  // and the fan key.
  std::mutex mutex_;
  std::string fanKey_;
  // Guards the share token.
  std::mutex tokenMutex_;
  std::string shareToken_;

  std::function<uint64_t()> clock_;
  std::function<void(const std::string&)> log_;
  std::function<void(const float*, uint32_t)> mixTap_;
  bool loggedUnread_ = false;
  uint64_t wrongPasswords_ = 0;
  uint64_t wrongPasswordLogAt_ = 0;
  std::atomic<uint32_t> peerOverride_{0};
  std::atomic<bool> running_{false};
  std::thread loopThread_;
  std::thread warmThread_;
  int listenSocket_ = -1;
  int ingestSocket_ = -1;
  std::vector<Conn> conns_;

  // Counts of this pass.
  int32_t listeners_ = 0;
  int32_t screens_ = 0;
  int32_t screensLight_ = 0;
  int32_t screensFull_ = 0;
  int32_t plugins_ = 0;

  // Queues from other threads (server mutex).
  std::vector<std::string> sayQueue_;
  std::vector<std::string> announceQueue_;
  std::vector<ScreenMsg> screenQueue_;
  // Names, the people list's pacing, and the mutes (those under the server mutex).
  People people_;
  std::atomic<uint64_t> acceptSerial_{0};
  std::string sessionKey_;
  std::atomic<bool> passwordChanged_{false};

  FileExchange files_;
  // Guards the visit list and its start, which other threads read through visitList().
  mutable std::mutex visitMutex_;
  VisitList visits_;
  std::map<uint64_t, size_t> visitIndex_;  // open visits by connection serial
  // The transport in effect: it applies from the ring frame where its sound starts.
  double positionInEffect_ = -1.0;
  uint32_t flagsInEffect_ = 0;
  uint64_t lastBareTransport_ = 0;
  // The studio's sound on its way to the sound peers: the feeding side writes blocks,
  // the sound step cuts them into delivery blocks (both on the loop thread).
  rv::FrameRing<2> mix_{kRingFrames};
  // The transport that arrived ahead of its sound, and the frame the one in effect
  // started at.
  double pendingPosition_ = -1.0;
  uint32_t pendingFlags_ = 0;
  uint64_t anchorFrame_ = 0;
  uint64_t lastSound_ = 0;
  bool micPrimed_ = false;
  int64_t lastLeft_ = 0;
  std::vector<std::string> chatLog_;
  uint64_t chatTotal_ = 0;
  UploadStrain strain_;
  PicturePacer pacer_;
  bool soundBackedUp_ = false;
  bool musicPlaying_ = false;
  uint32_t lastAccountVersion_ = 0;
  uint64_t statusTimer_ = 0;
  uint64_t talkTimer_ = 0;
  uint64_t listTimer_ = 0;
  // Subnets of the machine's own interfaces (address, mask; host order).
  std::vector<std::pair<uint32_t, uint32_t>> localNets_;
  std::string recvBuffer_;
  std::vector<float> soundScratch_;

  // Sound delivery, voices and files (loop thread only).
  bool anyRtc() const;
  void emitSilence(uint32_t count, bool withMic);
  void listenerChat(Conn& c, const std::string& json);
  void listenerReact(Conn& c, const std::string& json);
  void listenerCamera(Conn& c, const std::string& message);
  void listenerVoice(Conn& c, const std::string& message);
  bool voiceGateOpen(const Conn& c) const;
  void uploadText(Conn& c, const std::string& json);
  void uploadData(Conn& c, const std::string& data);
  std::vector<float> blockBuffer_;
  std::vector<float> personalMix_;
  std::vector<float> micBlock_;
  uint32_t soundAccountVersion_ = 0;
  SoundDelivery sound_;
  AbSelector ab_;
  VoiceMix voices_;
};
