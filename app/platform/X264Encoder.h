// H264Session over libx264: no delay (no B pictures, no lookahead, slice threads), real
// millisecond time stamps, CRF under a VBV cap that follows the measured picture rate,
// BT.709 limited range, no version SEI.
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
    bool applyRate();
    void measureInterval(int64_t ptsMs);

    x264_t* encoder_ = nullptr;
    int width_ = 0;
    int height_ = 0;
    std::vector<uint8_t> planes_;  // I420 input: Y, then U, then V
    int kbps_ = 0;
    double intervalMs_ = 0;    // smoothed time between pictures
    double rateInterval_ = 0;  // the interval the rates were last set for
    int64_t lastPtsMs_ = -1;
};
