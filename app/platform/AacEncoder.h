// AAC-LC encoder over libavcodec's native "aac" encoder.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

class AacEncoder {
 public:
  // Rates the encoder is used at; other rates are refused.
  static bool rateSupported(int rate);

  // Opens an encoder at `bitrate`, falling back to 256000, 192000 and 128000 when the
  // codec refuses it. Null when no bit rate works or the rate is not supported.
  static std::unique_ptr<AacEncoder> create(int rate, int channels, int bitrate = 320000);
  ~AacEncoder();
  AacEncoder(const AacEncoder&) = delete;
  AacEncoder& operator=(const AacEncoder&) = delete;

  // Encodes one block of interleaved float frames (at most frameSize(); only the last
  // block of a stream may be shorter) and appends every finished packet, raw AAC
  // without ADTS headers. The codec's delay means the first packet comes out after
  // the second block.
  bool encode(const float* interleaved, int frames, std::vector<std::string>& packets);

  int frameSize() const { return frameSize_; }
  int bitrate() const { return bitrate_; }
  int rate() const { return rate_; }
  int channels() const { return channels_; }
  // The AudioSpecificConfig a decoder needs (2 bytes for AAC-LC).
  std::string audioSpecificConfig() const;

 private:
  AacEncoder() = default;
  bool drain(std::vector<std::string>& packets);

  AVCodecContext* ctx_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  int frameSize_ = 1024;
  int bitrate_ = 0;
  int rate_ = 0;
  int channels_ = 0;
  int64_t pts_ = 0;
};
