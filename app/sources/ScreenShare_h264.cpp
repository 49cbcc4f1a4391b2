// Both H.264 variants of one picture, at bit rates that follow the studio's upload level.
#include "ScreenShare.h"

#include "PictureRules.h"

#include <algorithm>

void ScreenShare::sendH264(const BgraImage& picture, int width, int height, bool fullKey, int fullKbps,
                           int lightMaxWidth, int lightKbps)
{
    const int level = link_.uploadLevel();
    // Read once, so both variants of a picture carry the same time. The 16 bits wrap about every
    // 65.5 seconds, so only differences shorter than that mean anything.
    const unsigned captureTime = unsigned(wallMs_() & 0xffff);
    // In the flags, 0x1 marks a key, 0x4 H.264 and 0x8 the light variant.
    auto send = [&](int flags, int w, int h, std::string&& unit, bool key) {
        std::string frame = frameHeader(flags | (key ? 0x1 : 0), w, h, captureTime);
        frame += unit;
        link_.sendScreen({std::move(frame), key});
    };

    // A full key request is not put back here, since process handles it for the JPEG viewers who
    // share it.
    if (link_.fullH264Viewers() <= 0) {
        full_.invalidate();
    } else {
        bool isKey = false;
        std::string unit = full_.encode(picture, width, height, fullKey,
                                        scaledKbps(fullKbps, kFullFloorKbps, level), isKey);
        if (!unit.empty())
            send(0x4, width, height, std::move(unit), isKey);
        // A request this picture did not answer stays raised for the next one.
        if (fullKey && !isKey)
            link_.raiseKeyRequest(channel_, false);
    }

    if (link_.lightH264Viewers() <= 0) {
        light_.invalidate();
    } else {
        const int w = evenDown(std::min(width, lightMaxWidth));
        const int h = heightForWidth(w, width, height);
        // Taken only while there are light viewers; otherwise the request stays raised until one
        // is there.
        const bool lightKey = link_.takeKeyRequest(channel_, true);
        bool isKey = false;
        std::string unit = light_.encode(picture, w, h, lightKey, scaledKbps(lightKbps, kLightFloorKbps, level), isKey);
        // An empty unit sends nothing and leaves isKey to decide whether the request goes back.
        if (!unit.empty())
            send(0x4 | 0x8, w, h, std::move(unit), isKey);
        if (lightKey && !isKey)
            link_.raiseKeyRequest(channel_, true);
    }
}
