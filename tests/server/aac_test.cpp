// The AAC encoder layer: accepted rates and bit rates, the codec's delay, and a stream
// that libavcodec's own decoder reads back as the tone that went in.
#include "AacEncoder.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <cmath>
#include <vector>

namespace {

// Feeds a 1 kHz stereo sine through AacEncoder in blocks of 1024 frames and decodes the packets
// with libavcodec to compare loudness. The tone is interleaved, with the same value left and
// right. Its phase comes from the absolute sample index start + i, so blocks made by separate
// calls join without a jump as long as start is the block number times 1024.
std::vector<float> tone(int rate, int frames, int64_t start) {
  std::vector<float> out(static_cast<size_t>(frames) * 2);
  for (int i = 0; i < frames; ++i) {
    float v = 0.5f * std::sin(2.0 * M_PI * 1000.0 * double(start + i) / rate);
    out[2 * i] = v;
    out[2 * i + 1] = v;
  }
  return out;
}

TEST(AacEncoder, RatesAndBitRates) {
  for (int rate : {32000, 44100, 48000}) {
    auto enc = AacEncoder::create(rate, 2);
    ASSERT_TRUE(enc) << rate;
    EXPECT_EQ(enc->frameSize(), 1024);
    EXPECT_EQ(enc->bitrate(), 320000) << rate;
    EXPECT_EQ(enc->audioSpecificConfig().size(), 2u);
  }
  EXPECT_FALSE(AacEncoder::create(96000, 2));
  EXPECT_FALSE(AacEncoder::create(48000, 3));
  auto low = AacEncoder::create(48000, 2, 200000);  // falls to the next listed rate below
  ASSERT_TRUE(low);
  EXPECT_EQ(low->bitrate(), 192000);
}

TEST(AacEncoder, FirstPacketAfterTheSecondBlockAndDecodesBack) {
  const int rate = 48000;
  auto enc = AacEncoder::create(rate, 2);
  ASSERT_TRUE(enc);
  std::vector<std::string> packets;
  std::vector<float> tooLong(2 * 1025, 0.0f);
  // One frame over frameSize() is refused, and the empty list after the next block shows that the
  // refusal left no packet behind.
  EXPECT_FALSE(enc->encode(tooLong.data(), 1025, packets));

  ASSERT_TRUE(enc->encode(tone(rate, 1024, 0).data(), 1024, packets));
  EXPECT_TRUE(packets.empty());
  ASSERT_TRUE(enc->encode(tone(rate, 1024, 1024).data(), 1024, packets));
  EXPECT_EQ(packets.size(), 1u);
  for (int b = 2; b < 40; ++b) ASSERT_TRUE(enc->encode(tone(rate, 1024, b * 1024).data(), 1024, packets));
  // Blocks 2 to 39 add 38 packets to the one already there; the encoder stays one block behind
  // because nothing here flushes it.
  EXPECT_EQ(packets.size(), 39u);

  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
  ASSERT_TRUE(codec);
  AVCodecContext* dec = avcodec_alloc_context3(codec);
  std::string asc = enc->audioSpecificConfig();
  // libavcodec wants zeroed padding behind extradata because its readers may run past the end, and
  // the buffer must come from the av_malloc family because avcodec_free_context frees it.
  dec->extradata = static_cast<uint8_t*>(av_mallocz(asc.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  memcpy(dec->extradata, asc.data(), asc.size());
  dec->extradata_size = static_cast<int>(asc.size());
  ASSERT_EQ(avcodec_open2(dec, codec, nullptr), 0);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  double sum = 0;
  size_t count = 0;
  int decoded = 0;
  for (const std::string& p : packets) {
    ASSERT_EQ(av_new_packet(pkt, static_cast<int>(p.size())), 0);
    memcpy(pkt->data, p.data(), p.size());
    ASSERT_EQ(avcodec_send_packet(dec, pkt), 0);
    av_packet_unref(pkt);
    while (avcodec_receive_frame(dec, frame) == 0) {
      if (++decoded > 4) {  // past the codec's start-up
        auto* left = reinterpret_cast<const float*>(frame->extended_data[0]);
        for (int i = 0; i < frame->nb_samples; ++i) {
          sum += double(left[i]) * left[i];
          ++count;
        }
      }
    }
  }
  EXPECT_EQ(dec->sample_rate, rate);
  ASSERT_GT(count, 0u);
  // The RMS of a sine is its peak over the root of two, so 0.5 gives about 0.354, and 0.03 is the
  // allowed deviation.
  EXPECT_NEAR(std::sqrt(sum / count), 0.5 / std::sqrt(2.0), 0.03);
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&dec);
}

}  // namespace
