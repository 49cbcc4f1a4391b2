// The client side of the ingest protocol: connects to the stream server's ingest port,
// streams stereo float sound with a transport message ahead of each chunk, turns the
// model's slot calls into ingest messages and keeps its own model from what the server
// sends back. One thread per client does all socket work.
#pragma once

#include "FrameRing.h"
#include "StreamStatus.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct IngestMessage;

class StreamClient : public StreamStatus {
 public:
  static constexpr uint32_t kRingFrames = 32768;
  static constexpr uint32_t kChunkFrames = 1024;
  static constexpr size_t kMaxUnsent = 524287;  // above this, sound chunks are dropped
  static constexpr size_t kMaxFiles = 16;
  static constexpr size_t kMaxFilePath = 3999;
  static constexpr size_t kPasswordBytes = 128;
  static constexpr uint32_t kRatePasses = 500;

  StreamClient();
  ~StreamClient() override;

  // Set before start().
  int32_t ingestPort = 9419;
  int32_t role = 0;  // 0 the DAW plug-in, 1 the B reference, 2 the app's own A source
  std::atomic<bool> sendRateNow{true};

  void start();
  // Clears running, joins the thread (which disconnects on its way out).
  void stop();
  bool running() const { return running_.load(std::memory_order_acquire); }

  // One blocking connect to 127.0.0.1 on the ingest port; the socket, or -1.
  int tryConnect();

  // ---- producer side (one producer thread) ----
  // Counters of the sound ring; both only grow.
  uint64_t framesWritten() const { return ring_.written(); }
  uint64_t framesSent() const { return ring_.read(); }
  // Writes n frames at framesWritten() and advances it; false (nothing written) when
  // they do not fit beside the frames not yet sent.
  bool writeFrames(const float* left, const float* right, uint32_t n);
  // Transport: the position holds at anchorFrame; flags bit 0 playing, bit 1 valid.
  void setTransport(uint64_t anchorFrame, double position, uint32_t flags);

  // For tests: a steady millisecond clock; set before start().
  void setClock(std::function<uint64_t()> clock) { clock_ = std::move(clock); }

 private:
  struct Transport {
    uint64_t anchorFrame = 0;
    double position = 0.0;
    uint32_t flags = 0;
  };

  void installSlots();
  void loop();
  bool pass();
  void connectStep();
  void disconnect();
  bool readStep();
  bool parseStep();
  void handle(const IngestMessage& m);
  void queueRequests();
  void queueRate();
  void queueSound();
  void queueBareTransport(bool hadSound);
  bool sendStep();
  Transport transport() const;
  uint64_t now() const;

  // The producer writes, the loop sends.
  rv::FrameRing<2> ring_{kRingFrames};

  std::atomic<bool> running_{false};
  std::atomic<int32_t> pendingTalk_{-1};
  std::atomic<int32_t> pendingShare_{-1};
  std::atomic<int32_t> pendingTalkOverPlay_{-1};
  std::atomic<bool> pendingSignOut_{false};
  std::atomic<bool> pendingOpenVideo_{false};
  std::atomic<bool> pendingOpenChat_{false};
  std::atomic<int32_t> pendingBrowserSignIn_{-1};
  std::atomic<int32_t> pendingView_{-1};
  std::atomic<int32_t> pendingSide_{-1};
  std::atomic<int64_t> pendingShareDisplay_{-1};

  // Guards the pending texts and queues.
  std::mutex clientMutex_;
  std::string pendingSignIn_;
  std::string pendingMic_;
  bool micDue_ = false;
  std::string pendingOutput_;
  bool outputDue_ = false;
  std::string pendingRef_;
  bool refDue_ = false;
  std::deque<int32_t> muteQueue_;
  std::string pendingPassword_;
  bool passwordDue_ = false;
  std::deque<std::string> chatQueue_;
  std::deque<std::string> fileQueue_;

  // The transport anchor, written by the producer and read by the loop: a sequence
  // count makes the three values a consistent set.
  std::atomic<uint32_t> transportSeq_{0};
  std::atomic<uint64_t> anchorFrame_{0};
  std::atomic<double> anchorPosition_{0.0};
  std::atomic<uint32_t> transportFlags_{0};

  std::thread thread_;
  std::function<uint64_t()> clock_;

  // ---- loop thread only ----
  int fd_ = -1;
  std::string in_;
  std::string out_;
  size_t outSent_ = 0;
  uint32_t passesSinceRate_ = 0;
  uint64_t lastSound_ = 0;
  uint64_t lastBare_ = 0;
  std::vector<float> chunk_;
};
