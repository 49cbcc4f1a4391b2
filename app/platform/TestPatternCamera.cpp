// The test pattern backend: pictures that change every frame (a square moves across the
// bars), paced like a real camera so the encoders see a camera's rate.
#include "CameraDevice.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

// Delivers drawn pictures on a timetable: next_ is when the next one is due, and frame_ decides
// where the square stands. Opening again restarts the timetable but not the frame count.
class TestPatternCamera final : public CameraDevice {
public:
    static constexpr int kWidth = 640, kHeight = 480;
    // About 15 pictures a second.
    static constexpr std::chrono::milliseconds kInterval{66};

    bool open() override
    {
        open_ = true;
        // Due now, so the first read after opening doesn't wait.
        next_ = std::chrono::steady_clock::now();
        return true;
    }

    Read read(BgraImage& out, int timeoutMs) override
    {
        if (!open_)
            return Read::Failed;
        const auto now = std::chrono::steady_clock::now();
        if (next_ > now) {
            const auto wait = next_ - now;
            // A picture not due within the time-out leaves next_ alone, so a later call still
            // meets it. With 66 ms to go and a time-out of 20, three calls return Nothing and the
            // fourth waits the last 6 ms.
            if (wait > std::chrono::milliseconds(timeoutMs)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
                return Read::Nothing;
            }
            std::this_thread::sleep_for(wait);
        }
        // Counted from the due time, not from now, so late wake-ups don't add up. After a long
        // pause, reads return at once until the timetable has caught up.
        next_ += kInterval;
        draw(out, frame_++);
        return Read::Picture;
    }

    void close() override { open_ = false; }

private:
    static void draw(BgraImage& out, unsigned frame)
    {
        if (out.width != kWidth || out.height != kHeight)
            out = BgraImage(kWidth, kHeight);
        static const uint8_t bars[8][3] = {{235, 235, 235}, {16, 235, 235}, {235, 235, 16}, {16, 235, 16},
                                           {235, 16, 235},  {16, 16, 235},  {235, 16, 16},  {16, 16, 16}};
        for (int y = 0; y < kHeight; ++y) {
            uint8_t* row = out.row(y);
            for (int x = 0; x < kWidth; ++x) {
                // Each bar is 80 pixels wide: x = 79 gives bar 0, x = 80 gives bar 1 and x = 639
                // gives bar 7.
                const uint8_t* c = bars[x * 8 / kWidth];
                row[x * 4] = c[0];
                row[x * 4 + 1] = c[1];
                row[x * 4 + 2] = c[2];
                row[x * 4 + 3] = 255;
            }
        }
        const int side = 80;
        // The square moves 8 pixels a frame and wraps at 560: frame 69 puts it at 552, frame 70
        // back at 0. Its right edge therefore stays inside the row.
        const int left = int(frame * 8 % (kWidth - side)), top = (kHeight - side) / 2;
        for (int y = top; y < top + side; ++y)
            std::memset(out.row(y) + size_t(left) * 4, 0x80, size_t(side) * 4);
    }

    bool open_ = false;
    unsigned frame_ = 0;
    std::chrono::steady_clock::time_point next_;
};

// Fails to open, which lets the handling of an absent camera be tried without touching hardware.
class MissingCamera final : public CameraDevice {
public:
    bool open() override { return false; }
    Read read(BgraImage&, int) override { return Read::Failed; }
    void close() override {}
};

}  // namespace

std::unique_ptr<CameraDevice> makeTestPatternCamera()
{
    return std::make_unique<TestPatternCamera>();
}

std::unique_ptr<CameraDevice> makeCameraDevice()
{
    const char* test = std::getenv("RUVOSTREAM_TESTCAMERA");
    // Unset means the real camera; a value other than "missing", even an empty one, selects the
    // pattern.
    if (!test)
        return makeV4l2Camera();
    if (std::string(test) == "missing")
        return std::make_unique<MissingCamera>();
    return makeTestPatternCamera();
}
