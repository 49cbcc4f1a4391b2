// The studio's picture source for one channel (0 the screen, 1 the studio camera). This
// part encodes captured pictures into picture frames for the variants that have viewers:
// JPEG tiles of the changed regions, full H.264 and light H.264.
#pragma once

#include "BgraImage.h"
#include "H264Enc.h"
#include "JpegEncoder.h"
#include "ScreenLink.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class ScreenShare {
public:
    struct Options {
        std::function<std::unique_ptr<JpegEncoder>()> jpeg;  // empty: libturbojpeg
        H264Enc::SessionFactory h264;                        // empty: libx264
        H264Enc::Clock steadyMs;                             // H.264 time stamps, key spacing
        std::function<int64_t()> wallMs;                     // capture time in H.264 frames
        std::function<void(const std::string&)> log;         // empty: RvLog
    };

    static constexpr int kMinSide = 16;
    static constexpr int kMaxSide = 4096;
    static constexpr int kTileSide = 128;
    static constexpr int kJpegQuality = 50;
    static constexpr size_t kMaxTileJpeg = 16777215;   // exclusive
    static constexpr size_t kMaxCameraJpeg = 200000;   // exclusive

    ScreenShare(ScreenLink& link, int channel, Options options = {});
    ~ScreenShare();
    ScreenShare(const ScreenShare&) = delete;
    ScreenShare& operator=(const ScreenShare&) = delete;

    // Encodes one captured picture of this channel, on the channel's work queue.
    void process(const BgraImage& picture);
    // Both H.264 variants of one picture at width x height (light: at most lightMaxWidth
    // wide). fullKey is the full key request, already taken from the server.
    void sendH264(const BgraImage& picture, int width, int height, bool fullKey, int fullKbps,
                  int lightMaxWidth, int lightKbps);
    // One camera picture: both H.264 variants and a single whole-picture JPEG tile.
    void sendCameraFrame(const BgraImage& picture, int width, int height);
    // Makes the next JPEG picture a full one (previous width 0).
    void forgetPrevious() { previousWidth_ = 0; }

    // Appends a 16-bit little-endian value.
    static void put16(std::string& out, unsigned value);
    static void put32(std::string& out, uint32_t value);

private:
    bool cropToContent(const BgraImage& picture);
    // The JPEG frame of the crop buffer; true when one was sent.
    bool sendTiles(bool full);
    std::string frameHeader(int flags, int width, int height, unsigned third) const;

    ScreenLink& link_;
    const int channel_;
    std::unique_ptr<JpegEncoder> jpeg_;
    std::function<int64_t()> wallMs_;
    std::function<void(const std::string&)> log_;
    BgraImage capture_;       // the picture, premultiplied, at its own size
    BgraImage crop_;          // the picture cropped to its content
    BgraImage previousCrop_;  // the last crop sent as JPEG
    H264Enc full_;
    H264Enc light_;
    int previousWidth_ = 0;   // size of the last JPEG picture; width 0 forces a full one
    int previousHeight_ = 0;
};
