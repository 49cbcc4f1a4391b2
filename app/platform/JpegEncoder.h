// What the picture encoders need of a JPEG codec: one BGRA region in, one JPEG out.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class JpegEncoder {
public:
    virtual ~JpegEncoder() = default;
    // Encodes width x height pixels starting at bgra, rows stride bytes apart; alpha is
    // ignored. quality is 1..100. Empty when encoding failed.
    virtual std::string encode(const uint8_t* bgra, int width, int height, size_t stride, int quality) = 0;
};

// The libturbojpeg encoder (4:2:0). Not thread-safe: one per work queue.
std::unique_ptr<JpegEncoder> makeTurboJpegEncoder();
