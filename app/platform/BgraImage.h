// A picture in memory as the capture layers hand it to the encoders: rows of 32-bit
// pixels in B, G, R, A byte order, packed without padding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct BgraImage {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels;  // width * height * 4 bytes

    BgraImage() = default;
    // A picture of the given size, every byte zero (transparent black).
    BgraImage(int w, int h) : width(w), height(h), pixels(size_t(w) * size_t(h) * 4) {}

    bool empty() const { return width <= 0 || height <= 0; }
    size_t stride() const { return size_t(width) * 4; }
    uint8_t* row(int y) { return pixels.data() + size_t(y) * stride(); }
    const uint8_t* row(int y) const { return pixels.data() + size_t(y) * stride(); }
};
