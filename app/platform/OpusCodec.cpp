/*
 * Owning wrappers around libopus codec states: create() hands out an object only once libopus has
 * made the state, the destructor frees it, and encode and decode turn libopus's negative error
 * codes into 0.
 */
#include "OpusCodec.h"

#include <opus/opus.h>

std::unique_ptr<OpusVoiceEncoder> OpusVoiceEncoder::create(int bitrate) {
  int err = 0;
  OpusEncoder* e = opus_encoder_create(kRate, 1, OPUS_APPLICATION_VOIP, &err);
  if (!e || err != OPUS_OK) return nullptr;
  opus_encoder_ctl(e, OPUS_SET_BITRATE(bitrate));
  std::unique_ptr<OpusVoiceEncoder> out(new OpusVoiceEncoder());
  out->enc_ = e;
  return out;
}

OpusVoiceEncoder::~OpusVoiceEncoder() {
  if (enc_) opus_encoder_destroy(enc_);
}

size_t OpusVoiceEncoder::encode(const float* samples, unsigned char* packet, size_t capacity) {
  // Reads exactly kFrame samples (48000 × 0.02 = 960), so a shorter buffer would be overrun;
  // capacity is in bytes.
  opus_int32 n = opus_encode_float(enc_, samples, kFrame, packet, static_cast<opus_int32>(capacity));
  return n > 0 ? static_cast<size_t>(n) : 0;
}

std::unique_ptr<OpusVoiceDecoder> OpusVoiceDecoder::create() {
  int err = 0;
  OpusDecoder* d = opus_decoder_create(OpusVoiceEncoder::kRate, 1, &err);
  if (!d || err != OPUS_OK) return nullptr;
  std::unique_ptr<OpusVoiceDecoder> out(new OpusVoiceDecoder());
  out->dec_ = d;
  return out;
}

OpusVoiceDecoder::~OpusVoiceDecoder() {
  if (dec_) opus_decoder_destroy(dec_);
}

size_t OpusVoiceDecoder::decode(const unsigned char* packet, size_t length, int16_t* samples,
                                size_t capacity) {
  // capacity counts samples, and a 20 ms packet needs 960; with less room libopus reports an error
  // and the result is 0. The final 0 turns off decoding of in-band error correction.
  int n = opus_decode(dec_, packet, static_cast<opus_int32>(length), samples,
                      static_cast<int>(capacity), 0);
  return n > 0 ? static_cast<size_t>(n) : 0;
}
