// The status model shared by the stream server, the ingest client, the studio panel
// and the app. Scalars are atomics; texts and lists sit under `modelMutex`.
#pragma once

#include "Slot.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

class StreamStatus {
 public:
  struct Mic {
    std::string id;
    std::string name;
    bool operator==(const Mic&) const = default;
  };
  struct ChatLine {
    bool mine = false;
    std::string name;
    std::string text;
    bool operator==(const ChatLine&) const = default;
  };
  struct Cam {
    std::string name;
    std::string jpeg;
    int32_t version = 0;
  };

  static constexpr size_t kMaxChatLines = 100;

  StreamStatus() = default;
  virtual ~StreamStatus() = default;
  StreamStatus(const StreamStatus&) = delete;
  StreamStatus& operator=(const StreamStatus&) = delete;

  // Initial values are the server's; a deriving class sets its own where they differ.
  std::atomic<float> leftPeak{0.0f};
  std::atomic<float> rightPeak{0.0f};
  std::atomic<int32_t> listenerCount{0};
  std::atomic<double> sampleRate{48000.0};
  std::atomic<bool> connected{false};
  std::atomic<const char*> statusText{"Stream unavailable"};
  std::atomic<const char*> appBundleId{nullptr};
  std::atomic<bool> talkKnown{false};
  std::atomic<bool> micOn{false};
  std::atomic<bool> micLive{false};
  std::atomic<bool> listenerTalking{false};
  std::atomic<float> micLevel{0.0f};
  std::atomic<float> voicesLevel{0.0f};
  Slot<void(bool on)> setTalk;
  std::atomic<bool> talkOverPlay{true};
  Slot<void(bool on)> setTalkOverPlay;
  std::atomic<bool> passwordSet{false};
  Slot<void(std::string password)> changePassword;
  std::atomic<int32_t> accountState{0};  // 0 signed out, 1 signing in, 2 signed in
  std::atomic<bool> savedPassword{false};
  Slot<void(std::string email, std::string password)> signIn;
  Slot<void()> signOut;
  Slot<void(bool signUp)> signInWithBrowser;
  std::atomic<uint32_t> accountVersion{0};
  // Bits 0-1: 0 none, 1 DAW window, 2 entire screen; bit 2: studio camera.
  std::atomic<int32_t> viewMode{1};
  Slot<void(int32_t mode)> chooseViewMode;
  // Bit 0 side B applied, bit 1 reference connected, bits 2/3 side A/B sounded lately.
  std::atomic<int32_t> abFlags{0};
  Slot<void(int32_t side)> chooseSide;
  Slot<void(void* view, void* event)> popUpRefMenu;
  Slot<std::string()> refList;
  Slot<void(int32_t listenerId, bool muted)> muteListener;
  Slot<void(std::string reference)> chooseRef;
  Slot<void(uint32_t displayId)> chooseShareDisplay;
  std::atomic<uint32_t> shareDisplay{0};
  Slot<void()> openVideoWindow;
  Slot<void()> openChatWindow;
  std::atomic<uint32_t> cameraVersion{0};
  Slot<void(std::string microphoneId)> chooseMic;
  Slot<void(std::string outputId)> chooseOutput;
  Slot<std::string()> sourceName;
  Slot<void(void* view, void* event)> popUpSourceMenu;
  std::atomic<int32_t> onlineShareState{0};  // 0 off, 1 creating, 2 live
  Slot<void(bool on)> setOnlineShare;
  std::atomic<uint32_t> chatVersion{0};
  std::atomic<double> songPosition{-1.0};
  Slot<void(std::string text)> postChat;
  Slot<void(std::string path)> offerFile;

  // Guards every field below. Holders copy or replace and never call out.
  mutable std::mutex modelMutex;
  std::string localLink;
  std::vector<Mic> micList;
  std::vector<ChatLine> chatList;
  std::string shareLinkText;
  std::string savedEmail;
  std::string signInNote;
  std::string refName;
  std::string refId;  // current reference
  std::vector<Mic> refItems;
  std::vector<Mic> peopleList;  // id is "<listener>:<1 muted|0>"
  std::map<int32_t, Cam> cams;
  std::string micId;  // current microphone
  std::vector<Mic> outList;
  std::string outId;  // current output

  void setMicBlob(const std::string& blob);
  void setOutBlob(const std::string& blob);
  void setRefBlob(const std::string& blob);
  void setPeopleBlob(const std::string& blob);
  static void parseDevices(const std::string& blob, std::vector<Mic>& list, std::string& current);

  std::vector<Mic> mics() const;
  std::string micCurrent() const;
  std::vector<Mic> outs() const;
  std::string outCurrent() const;
  std::vector<Mic> refs() const;
  std::string refCurrent() const;
  std::vector<Mic> people() const;
  std::vector<ChatLine> chatLines() const;
  std::string shareLink() const;
  std::map<int32_t, Cam> cameras() const;

  void addChatLine(bool mine, const std::string& name, const std::string& text);
  void setCam(int32_t listenerId, const std::string& name, const std::string& jpeg);

  static std::string fileLine(uint64_t size, const std::string& path, const std::string& name);
  static bool parseFileLine(const std::string& text, uint64_t& size, std::string& path,
                            std::string& name);
};
