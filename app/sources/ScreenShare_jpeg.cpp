// The JPEG tile path of the screen channel: the crop is cut into tiles of at most
// 128 x 128, and only tiles whose pixels changed since the last picture go out.
#include "ScreenShare.h"

#include <algorithm>
#include <cstring>

bool ScreenShare::sendTiles(bool full)
{
    const int w = crop_.width, h = crop_.height;
    // A delta picture compares against the previous crop, which then has the same size.
    const bool compare = !full && previousCrop_.width == w && previousCrop_.height == h;
    full = full || !compare;

    std::string frame = frameHeader(full ? 0x1 : 0, w, h, 0);
    unsigned count = 0;
    for (int y = 0; y < h; y += kTileSide) {
        const int th = std::min(kTileSide, h - y);
        for (int x = 0; x < w; x += kTileSide) {
            const int tw = std::min(kTileSide, w - x);
            bool changed = full;
            for (int r = y; !changed && r < y + th; ++r)
                changed = std::memcmp(crop_.row(r) + size_t(x) * 4, previousCrop_.row(r) + size_t(x) * 4,
                                      size_t(tw) * 4) != 0;
            if (!changed)
                continue;
            std::string jpeg = jpeg_->encode(crop_.row(y) + size_t(x) * 4, tw, th, crop_.stride(), kJpegQuality);
            if (jpeg.empty() || jpeg.size() >= kMaxTileJpeg)
                continue;
            put16(frame, unsigned(x));
            put16(frame, unsigned(y));
            put16(frame, unsigned(tw));
            put16(frame, unsigned(th));
            put32(frame, uint32_t(jpeg.size()));
            frame += jpeg;
            ++count;
        }
    }

    std::swap(previousCrop_, crop_);
    previousWidth_ = w;
    previousHeight_ = h;
    if (count == 0)
        return false;
    frame[6] = char(count & 0xff);
    frame[7] = char(count >> 8);
    link_.sendScreen({std::move(frame), full});
    return true;
}
