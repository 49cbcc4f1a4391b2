#include "AacEncoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include <cerrno>

bool AacEncoder::rateSupported(int rate) {
  return rate == 32000 || rate == 44100 || rate == 48000;
}

std::unique_ptr<AacEncoder> AacEncoder::create(int rate, int channels, int bitrate) {
  if (!rateSupported(rate) || channels < 1 || channels > 2) return nullptr;
  const AVCodec* codec = avcodec_find_encoder_by_name("aac");
  if (!codec) return nullptr;
  // The codec's notes about experimental features are noise in the app's output.
  av_log_set_level(AV_LOG_ERROR);

  static const int kFallbacks[] = {320000, 256000, 192000, 128000};
  for (int candidate : kFallbacks) {
    if (candidate > bitrate) continue;
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    if (!ctx) return nullptr;
    // The native encoder takes planar float only; packed float fails with EINVAL.
    ctx->sample_fmt = AV_SAMPLE_FMT_FLTP;
    ctx->sample_rate = rate;
    av_channel_layout_default(&ctx->ch_layout, channels);
    ctx->bit_rate = candidate;
    ctx->profile = FF_PROFILE_AAC_LOW;
    ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    // The default two-loop coder costs about three times as much CPU per listener; at
    // these bit rates the fast coder is transparent, and the loop serves many listeners.
    av_opt_set(ctx->priv_data, "aac_coder", "fast", 0);
    if (avcodec_open2(ctx, codec, nullptr) < 0) {
      avcodec_free_context(&ctx);
      continue;
    }
    std::unique_ptr<AacEncoder> enc(new AacEncoder());
    enc->ctx_ = ctx;
    enc->rate_ = rate;
    enc->channels_ = channels;
    enc->bitrate_ = candidate;
    enc->frameSize_ = ctx->frame_size > 0 ? ctx->frame_size : 1024;
    enc->frame_ = av_frame_alloc();
    enc->packet_ = av_packet_alloc();
    if (!enc->frame_ || !enc->packet_) return nullptr;
    enc->frame_->format = AV_SAMPLE_FMT_FLTP;
    enc->frame_->sample_rate = rate;
    enc->frame_->nb_samples = enc->frameSize_;
    if (av_channel_layout_copy(&enc->frame_->ch_layout, &ctx->ch_layout) < 0) return nullptr;
    if (av_frame_get_buffer(enc->frame_, 0) < 0) return nullptr;
    return enc;
  }
  return nullptr;
}

AacEncoder::~AacEncoder() {
  av_packet_free(&packet_);
  av_frame_free(&frame_);
  avcodec_free_context(&ctx_);
}

bool AacEncoder::encode(const float* interleaved, int frames, std::vector<std::string>& packets) {
  if (frames < 0 || frames > frameSize_) return false;
  if (av_frame_make_writable(frame_) < 0) return false;
  frame_->nb_samples = frames;
  for (int c = 0; c < channels_; ++c) {
    auto* plane = reinterpret_cast<float*>(frame_->extended_data[c]);
    for (int i = 0; i < frames; ++i) plane[i] = interleaved[i * channels_ + c];
  }
  frame_->pts = pts_;
  pts_ += frames;
  if (avcodec_send_frame(ctx_, frame_) < 0) return false;
  return drain(packets);
}

bool AacEncoder::drain(std::vector<std::string>& packets) {
  for (;;) {
    int rc = avcodec_receive_packet(ctx_, packet_);
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
    if (rc < 0) return false;
    packets.emplace_back(reinterpret_cast<const char*>(packet_->data), packet_->size);
    av_packet_unref(packet_);
  }
}

std::string AacEncoder::audioSpecificConfig() const {
  // The encoder appends an SBR sync extension that an AAC-LC decoder does not need; the
  // first 2 bytes are the object type, rate index and channel layout.
  if (!ctx_->extradata || ctx_->extradata_size < 2) return {};
  return std::string(reinterpret_cast<const char*>(ctx_->extradata), 2);
}
