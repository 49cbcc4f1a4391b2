// What H264Enc needs of an H.264 compressor: a session of one picture size that turns
// BGRA pictures into length-prefixed NAL units, plus its parameter sets.
#pragma once

#include "BgraImage.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// One encoded picture: NAL units, each after a 4-byte big-endian length.
struct H264Sample {
    std::string units;
    bool key = false;  // an IDR picture, decodable alone
};

class H264Session {
public:
    virtual ~H264Session() = default;
    // Main profile, real time (each picture comes out of its own encode call), no frame
    // reordering, kbps on average and at most twice that in any second, a key at least
    // every 60 pictures. width and height are even.
    virtual bool open(int width, int height, int kbps) = 0;
    virtual bool setBitRate(int kbps) = 0;
    // The sequence and picture parameter sets, each one NAL unit without a start code.
    virtual std::vector<std::string> parameterSets() = 0;
    // Encodes one picture of the open size at a presentation time in milliseconds
    // (strictly increasing). False when encoding failed; sample.units is empty when the
    // encoder produced nothing.
    virtual bool encode(const BgraImage& picture, int64_t ptsMs, bool forceKey, H264Sample& sample) = 0;
};

// The libx264 compressor.
std::unique_ptr<H264Session> makeX264Session();
