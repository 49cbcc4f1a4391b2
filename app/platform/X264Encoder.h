// H264Session over libx264: low delay (no B pictures, no lookahead, slice threads), real
// millisecond time stamps, ABR with a one-second VBV at twice the average, BT.709 limited
// range, no version SEI.
#pragma once

#include "H264Session.h"

struct x264_t;

class X264Encoder final : public H264Session {
public:
    X264Encoder() = default;
    ~X264Encoder() override;
    X264Encoder(const X264Encoder&) = delete;
    X264Encoder& operator=(const X264Encoder&) = delete;

    bool open(int width, int height, int kbps) override;
    bool setBitRate(int kbps) override;
    std::vector<std::string> parameterSets() override;
    bool encode(const BgraImage& picture, int64_t ptsMs, bool forceKey, H264Sample& sample) override;

private:
    void close();

    x264_t* encoder_ = nullptr;
    int width_ = 0;
    int height_ = 0;
    std::vector<uint8_t> planes_;  // I420 input: Y, then U, then V
};
