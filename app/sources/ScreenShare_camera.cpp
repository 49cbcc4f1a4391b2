// The studio camera's pictures: both H.264 variants, and one whole-picture JPEG tile of
// at most 480 wide (larger than a screen tile: the camera has no partial pictures).
#include "ScreenShare.h"

#include "BgraScale.h"
#include "PictureRules.h"

#include <algorithm>

void ScreenShare::sendCameraFrame(const BgraImage& picture, int width, int height)
{
    const bool key = link_.takeKeyRequest(channel_, false);
    if (link_.fullH264Viewers() > 0 || link_.lightH264Viewers() > 0) {
        // Narrower cameras keep their width, made even; wider ones are scaled down to the limit.
        const int w = width < kCameraFullMaxWidth ? evenDown(width) : kCameraFullMaxWidth;
        sendH264(picture, w, heightForWidth(w, width, height), key, kCameraFullKbps, kCameraLightMaxWidth,
                 kCameraLightKbps);
    }
    if (link_.jpegViewers() <= 0)
        return;

    const int w = evenDown(std::min(width, kCameraJpegMaxWidth));
    const int h = heightForWidth(w, width, height);
    const BgraImage scaled = scaleBgra(picture, w, h);
    // A failed scaling counts as an empty JPEG and so takes the same way out as a failed encoding.
    std::string jpeg = scaled.empty() ? std::string()
                                      : jpeg_->encode(scaled.pixels.data(), w, h, scaled.stride(), kJpegQuality);
    // An oversized picture is dropped, not encoded again at lower quality; a key request goes back
    // for the next one.
    if (jpeg.empty() || jpeg.size() >= kMaxCameraJpeg) {
        if (key)
            link_.raiseKeyRequest(channel_, false);
        return;
    }
    // One tile at 0,0 covers the whole picture. It needs no earlier frame, so each one is marked
    // as a key.
    std::string frame = frameHeader(0x1, w, h, 1);
    put16(frame, 0);
    put16(frame, 0);
    put16(frame, unsigned(w));
    put16(frame, unsigned(h));
    put32(frame, uint32_t(jpeg.size()));
    frame += jpeg;
    previousWidth_ = w;
    previousHeight_ = h;
    link_.sendScreen({std::move(frame), true});
}
