// Test pictures and small readers of what the encoders produce.
#pragma once

#include "BgraImage.h"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

// A solid picture of one colour (B, G, R, A).
inline BgraImage solid(int w, int h, uint8_t b, uint8_t g, uint8_t r, uint8_t a = 255)
{
    BgraImage img(w, h);
    for (size_t i = 0; i < img.pixels.size(); i += 4) {
        img.pixels[i] = b;
        img.pixels[i + 1] = g;
        img.pixels[i + 2] = r;
        img.pixels[i + 3] = a;
    }
    return img;
}

inline void fillRect(BgraImage& img, int x0, int y0, int w, int h, uint8_t b, uint8_t g, uint8_t r, uint8_t a = 255)
{
    for (int y = y0; y < y0 + h; ++y)
        for (int x = x0; x < x0 + w; ++x) {
            uint8_t* p = img.row(y) + size_t(x) * 4;
            p[0] = b;
            p[1] = g;
            p[2] = r;
            p[3] = a;
        }
}

inline BgraImage noise(int w, int h, uint32_t seed)
{
    BgraImage img(w, h);
    std::mt19937 rng(seed);
    for (size_t i = 0; i < img.pixels.size(); i += 4) {
        uint32_t v = rng();
        img.pixels[i] = uint8_t(v);
        img.pixels[i + 1] = uint8_t(v >> 8);
        img.pixels[i + 2] = uint8_t(v >> 16);
        img.pixels[i + 3] = 255;
    }
    return img;
}

// NAL unit types of an Annex B access unit (4-byte start codes).
inline std::vector<int> nalTypes(const std::string& au)
{
    std::vector<int> types;
    for (size_t i = 0; i + 4 < au.size(); ++i)
        if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 0 && au[i + 3] == 1)
            types.push_back(au[i + 4] & 0x1f);
    return types;
}

// The NAL unit of the given type, without its start code; empty when absent.
inline std::string nalOf(const std::string& au, int type)
{
    const std::string start("\0\0\0\1", 4);
    for (size_t at = au.find(start); at != std::string::npos; at = au.find(start, at + 4)) {
        if (at + 4 < au.size() && (au[at + 4] & 0x1f) == type) {
            size_t end = au.find(start, at + 4);
            return au.substr(at + 4, end == std::string::npos ? std::string::npos : end - at - 4);
        }
    }
    return {};
}

inline unsigned le16(const std::string& s, size_t at)
{
    return uint8_t(s[at]) | unsigned(uint8_t(s[at + 1])) << 8;
}

inline uint32_t le32(const std::string& s, size_t at)
{
    return le16(s, at) | uint32_t(le16(s, at + 2)) << 16;
}
