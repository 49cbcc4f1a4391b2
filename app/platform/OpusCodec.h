// Opus at 48000 Hz mono in 20 ms packets (libopus): the relay's WebRTC voices in both
// directions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

struct OpusEncoder;
struct OpusDecoder;

class OpusVoiceEncoder {
 public:
  static constexpr int kRate = 48000;
  static constexpr int kFrame = 960;  // 20 ms

  // Null when libopus cannot make the encoder.
  static std::unique_ptr<OpusVoiceEncoder> create(int bitrate = 48000);
  ~OpusVoiceEncoder();
  OpusVoiceEncoder(const OpusVoiceEncoder&) = delete;
  OpusVoiceEncoder& operator=(const OpusVoiceEncoder&) = delete;

  // Encodes kFrame float samples; the packet's length, or 0 on failure.
  size_t encode(const float* samples, unsigned char* packet, size_t capacity);

 private:
  OpusVoiceEncoder() = default;
  OpusEncoder* enc_ = nullptr;
};

class OpusVoiceDecoder {
 public:
  static std::unique_ptr<OpusVoiceDecoder> create();
  ~OpusVoiceDecoder();
  OpusVoiceDecoder(const OpusVoiceDecoder&) = delete;
  OpusVoiceDecoder& operator=(const OpusVoiceDecoder&) = delete;

  // Decodes one packet into at most `capacity` 16-bit samples; their count, or 0.
  size_t decode(const unsigned char* packet, size_t length, int16_t* samples, size_t capacity);

 private:
  OpusVoiceDecoder() = default;
  OpusDecoder* dec_ = nullptr;
};
