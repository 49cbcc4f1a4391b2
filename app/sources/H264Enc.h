// One H.264 variant of one picture channel: keeps a compression session of the current
// size open, reopens it when the size changes, and hands out access units in Annex B
// form with the low-delay SPS in front of every key.
#pragma once

#include "BgraImage.h"
#include "H264Session.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class H264Enc {
public:
    using SessionFactory = std::function<std::unique_ptr<H264Session>()>;
    using Clock = std::function<int64_t()>;  // monotonic milliseconds

    // A key goes out at least this often, whatever the picture rate.
    static constexpr int64_t kMaxKeyGapMs = 3000;

    // Empty arguments take libx264 and the steady clock.
    explicit H264Enc(SessionFactory factory = {}, Clock clock = {});

    // Opens a session for width x height (even) at kbps; true when it could be made.
    bool open(int width, int height, int kbps);
    // Closes the session; the next encode opens a new one.
    void invalidate();
    bool isOpen() const { return session_ != nullptr; }

    // Scales picture to width x height and encodes it. Returns the access unit (start
    // codes 00 00 00 01), empty when nothing was produced; isKey tells whether it is a
    // key. A failed encode closes the session.
    std::string encode(const BgraImage& picture, int width, int height, bool forceKey, int kbps, bool& isKey);

private:
    SessionFactory factory_;
    Clock clock_;
    std::unique_ptr<H264Session> session_;
    int width_ = 0;
    int height_ = 0;
    int kbps_ = 0;
    int64_t openedMs_ = 0;
    int64_t lastPtsMs_ = -1;
    int64_t lastKeyMs_ = 0;
};

// Appends the NAL units of a sample (each after a 4-byte big-endian length) to out, each
// after a 00 00 00 01 start code; a unit that runs past the data ends the list.
void appendAnnexB(std::string& out, const std::string& lengthPrefixed);
