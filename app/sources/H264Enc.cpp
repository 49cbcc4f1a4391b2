/*
 * Turns BGRA pictures into H.264 access units with a start code before each NAL unit. encode()
 * reuses the open session while the size stays the same, or has open() replace it, then scales the
 * picture if needed and gives the sample to appendAnnexB(). A key also gets the session's
 * parameter sets in front, the SPS passing through lowDelaySps(). A failed encode drops the
 * session, so the following call starts afresh and asks for a key.
 */
#include "H264Enc.h"

#include "BgraScale.h"
#include "LowDelaySps.h"

#include <algorithm>
#include <chrono>

namespace {

constexpr char kStartCode[] = {0, 0, 0, 1};

int64_t steadyMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

void appendAnnexB(std::string& out, const std::string& lengthPrefixed)
{
    const auto* p = reinterpret_cast<const uint8_t*>(lengthPrefixed.data());
    size_t pos = 0, size = lengthPrefixed.size();
    while (size - pos >= 4) {
        // The length is big-endian: bytes 00 00 01 02 give 258.
        size_t length = size_t(p[pos]) << 24 | size_t(p[pos + 1]) << 16 | size_t(p[pos + 2]) << 8 | p[pos + 3];
        pos += 4;
        if (length > size - pos)
            break;
        out.append(kStartCode, 4);
        out.append(lengthPrefixed, pos, length);
        pos += length;
    }
}

H264Enc::H264Enc(SessionFactory factory, Clock clock)
    : factory_(factory ? std::move(factory) : SessionFactory(makeX264Session)),
      clock_(clock ? std::move(clock) : Clock(steadyMs))
{
}

bool H264Enc::open(int width, int height, int kbps)
{
    invalidate();
    auto session = factory_();
    if (!session || !session->open(width, height, kbps))
        return false;
    session_ = std::move(session);
    width_ = width;
    height_ = height;
    kbps_ = kbps;
    openedMs_ = clock_();
    lastPtsMs_ = -1;
    return true;
}

void H264Enc::invalidate()
{
    session_.reset();
    width_ = height_ = kbps_ = 0;
}

std::string H264Enc::encode(const BgraImage& picture, int width, int height, bool forceKey, int kbps, bool& isKey)
{
    isKey = false;
    if (session_ && width == width_ && height == height_) {
        // kbps_ changes only when the session took the rate, so a refused one is tried again at
        // the next picture.
        if (kbps != kbps_ && session_->setBitRate(kbps))
            kbps_ = kbps;
    } else {
        if (!open(width, height, kbps))
            return {};
        forceKey = true;
    }

    // Pictures already at the target size (the usual screen case) are not copied.
    BgraImage scaled;
    const bool sameSize = picture.width == width && picture.height == height;
    if (!sameSize)
        scaled = scaleBgra(picture, width, height);
    const BgraImage& input = sameSize ? picture : scaled;
    const int64_t now = clock_();
    // Real time stamps keep the rate control honest at 6 to 14 pictures a second; two
    // pictures within one millisecond still get distinct times.
    int64_t pts = std::max(now - openedMs_, lastPtsMs_ + 1);
    // With a session opened at 1000, two pictures at 1040 get the times 40 and 41.
    lastPtsMs_ = pts;
    if (now - lastKeyMs_ >= kMaxKeyGapMs)
        forceKey = true;

    H264Sample sample;
    if (input.empty() || !session_->encode(input, pts, forceKey, sample)) {
        invalidate();
        return {};
    }
    // An empty sample is not a failure: the session stays open and isKey stays false.
    if (sample.units.empty())
        return {};

    std::string unit;
    isKey = sample.key;
    if (isKey) {
        lastKeyMs_ = now;
        for (const std::string& set : session_->parameterSets()) {
            unit.append(kStartCode, 4);
            // The low five bits are the NAL unit type, 7 for an SPS: 0x67 & 0x1f is 7.
            if (set.size() > 1 && (set[0] & 0x1f) == 7)
                unit += lowDelaySps(reinterpret_cast<const uint8_t*>(set.data()), set.size());
            else
                unit += set;
        }
    }
    appendAnnexB(unit, sample.units);
    return unit;
}
