// Sound blocks as each listener takes them: the formats (32-bit float, 24-bit, dithered
// 16-bit, AAC), the packing of one block per format shared by every listener of that
// format, each AAC listener's own encoder, and the size of the silent blocks that carry
// talk while the studio sends no sound.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class AacEncoder;

class SoundDelivery {
 public:
  // Sound formats a listener can choose.
  static constexpr int32_t kFormatF32 = 0;
  static constexpr int32_t kFormatS24 = 256;
  static constexpr int32_t kFormatS16 = 512;
  static constexpr int32_t kFormatAac = 1024;
  static constexpr uint32_t kBlockFrames = 1024;

  // One listener's choice and its AAC encoder.
  struct Peer {
    Peer();
    ~Peer();
    Peer(Peer&&) noexcept;
    Peer& operator=(Peer&&) noexcept;

    int32_t format = kFormatS24;
    std::unique_ptr<AacEncoder> aac;
    double aacRate = 0.0;
    std::vector<float> aacInput;
  };

  // One block of interleaved stereo frames and its head.
  struct Block {
    uint32_t counter = 0;
    uint32_t flags = 0;
    double position = 0.0;
    const float* frames = nullptr;
    uint32_t count = 0;
  };

  // The format a listener's `format` message names; 24-bit when none matches.
  static int32_t formatNamed(const std::string& value);
  // Frames of the next silent block, 0 for none yet: with a live microphone whatever it
  // has, else what the fullest voice queue holds beyond a reserve.
  static uint32_t silentFrames(bool micLive, uint32_t micAvailable, uint64_t largestVoiceQueue,
                               double rate);

  // A new block: the packed copies of the previous one are dropped.
  void newBlock();
  // Appends the block as a WebSocket frame in the peer's format. `shared` when every
  // peer of this block gets the same frames: they are packed once per format. An AAC
  // peer whose encoder cannot open falls back to 16-bit for good.
  void deliver(Peer& peer, std::string& out, bool shared, const Block& block, double rate);

 private:
  void pack(std::string& out, const Block& block, int32_t format);
  bool aacPrepare(Peer& peer, double rate);
  void sendAac(Peer& peer, std::string& out, const Block& block, double rate);

  std::string cache_[3];
  uint32_t dither_ = 0x1234567;
};
