/*
 * Turns a captured picture into frames for the viewers, and holds the setup, teardown and frame
 * header that both channels share. process drops pictures of unusable size, hands camera pictures
 * to sendCameraFrame, and crops screen pictures to their visible content before sendH264 and
 * sendTiles encode the crop. A key request is taken before encoding and raised again when the
 * picture could not answer it. Buffers and the previous size carry over from picture to picture
 * without a lock, so pictures must be processed one at a time on the work queue.
 */
#include "ScreenShare.h"

#include "IsDawBundle.h"
#include "PictureRules.h"
#include "RvLog.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <future>

namespace {

int64_t wallClockMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Unlike the wall clock this does not jump when the system time is set, so differences between two
// readings are reliable.
int64_t steadyClockMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Copies src into dst as premultiplied pixels, the way the picture would be drawn into a
// cleared buffer: transparent parts become black.
void premultiply(const BgraImage& src, BgraImage& dst)
{
    const size_t bytes = src.pixels.size();
    const uint8_t* s = src.pixels.data();
    uint8_t* d = dst.pixels.data();
    for (size_t i = 0; i < bytes; i += 4) {
        const unsigned a = s[i + 3];
        if (a == 255) {
            std::memcpy(d + i, s + i, 4);
        } else {
            // Adding 127 rounds to the nearest value: 103 at alpha 200 gives 20600 / 255 = 80.78
            // and is stored as 81, where plain division would store 80.
            d[i] = uint8_t((s[i] * a + 127) / 255);
            d[i + 1] = uint8_t((s[i + 1] * a + 127) / 255);
            d[i + 2] = uint8_t((s[i + 2] * a + 127) / 255);
            d[i + 3] = uint8_t(a);
        }
    }
}

}  // namespace

ScreenShare::ScreenShare(ScreenLink& link, int channel) : ScreenShare(link, channel, Options{}) {}

// h264 and steadyMs are copied rather than moved because several members take them: both encoders,
// and steadyMs_ after them.
ScreenShare::ScreenShare(ScreenLink& link, int channel, Options options)
    : link_(link),
      channel_(channel),
      jpeg_(options.jpeg ? options.jpeg() : makeTurboJpegEncoder()),
      wallMs_(options.wallMs ? std::move(options.wallMs) : std::function<int64_t()>(wallClockMs)),
      log_(options.log ? std::move(options.log) : std::function<void(const std::string&)>(RvLog)),
      full_(options.h264, options.steadyMs),
      light_(options.h264, options.steadyMs),
      steadyMs_(options.steadyMs ? options.steadyMs : H264Enc::Clock(steadyClockMs)),
      captureFactory_(std::move(options.screenCapture)),
      access_(options.access ? std::move(options.access) : systemCaptureAccess()),
      cameraFactory_(std::move(options.camera)),
      isDaw_(options.isDaw ? std::move(options.isDaw) : std::function<bool(const std::string&)>(IsDawBundle)),
      main_(options.main ? *options.main : rv::MainQueue::main()),
      testPicture_(options.testPicture),
      ownPid_(options.ownPid ? options.ownPid : int(getpid())),
      streamInterval_(options.streamInterval),
      work_(std::make_unique<rv::SerialQueue>("ruvostream.screen"))
{
}

ScreenShare::~ScreenShare()
{
    // The order matters: without the timer no tick can hand out new work, and the queue goes
    // before the stream and camera so that no picture is still being encoded while the rest is
    // torn down.
    timer_.cancel();
    work_.reset();
    stream_.reset();
    camera_.reset();
}

void ScreenShare::waitIdle()
{
    // The queue is serial, so when this job runs, all earlier ones are done. If the post is
    // refused nothing would fulfil the promise, hence no wait. Calling this from the work queue
    // itself would block forever.
    std::promise<void> done;
    if (work_->post([&done] { done.set_value(); }))
        done.get_future().wait();
}

void ScreenShare::log(const char* format, ...)
{
    char line[512];
    va_list args;
    va_start(args, format);
    // Longer lines are cut to 511 characters and the terminator.
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    log_(line);
}

void ScreenShare::put16(std::string& out, unsigned value)
{
    // Low byte first: 300 (0x012c) becomes 2c 01. Bits above the sixteenth are dropped.
    out.push_back(char(value & 0xff));
    out.push_back(char((value >> 8) & 0xff));
}

void ScreenShare::put32(std::string& out, uint32_t value)
{
    put16(out, value & 0xffff);
    put16(out, value >> 16);
}

// Builds eight bytes: flags, channel, width, height and a third value, which is the capture time
// for H.264 and the tile count for JPEG. sendTiles passes 0 and fills in bytes 6 and 7 once it
// knows the count, so this layout must not shift.
std::string ScreenShare::frameHeader(int flags, int width, int height, unsigned third) const
{
    std::string frame;
    frame.push_back(char(flags));
    frame.push_back(char(channel_ & 1));
    put16(frame, unsigned(width));
    put16(frame, unsigned(height));
    put16(frame, third);
    return frame;
}

void ScreenShare::process(const BgraImage& picture)
{
    // The last test keeps the row reads below inside the pixel buffer.
    if (picture.width < kMinSide || picture.height < kMinSide || picture.width > kMaxSide ||
        picture.height > kMaxSide || picture.pixels.size() < picture.stride() * size_t(picture.height))
        return;
    if (channel_ == 1) {
        sendCameraFrame(picture, picture.width, picture.height);
        return;
    }
    if (!cropToContent(picture))
        return;

    // Taken by exchange: a request the loop raises while this picture is encoded stays
    // for the next picture instead of being overwritten.
    const bool key = link_.takeKeyRequest(channel_, false);
    // This has to run before sendTiles, which swaps crop_ with the previous crop. The crop's sides
    // can be odd where it reaches the capture's right or bottom edge.
    if (link_.fullH264Viewers() > 0 || link_.lightH264Viewers() > 0)
        sendH264(crop_, evenDown(crop_.width), evenDown(crop_.height), key, kScreenFullKbps,
                 kScreenLightMaxWidth, kScreenLightKbps);
    // A width of 0 never matches a crop, so the first picture after a JPEG viewer returns is a
    // full one.
    if (link_.jpegViewers() <= 0) {
        previousWidth_ = 0;
        return;
    }
    const bool full = key || crop_.width != previousWidth_ || crop_.height != previousHeight_;
    if (!sendTiles(full) && key)
        link_.raiseKeyRequest(channel_, false);
}

bool ScreenShare::cropToContent(const BgraImage& picture)
{
    const int w = picture.width, h = picture.height;
    if (capture_.width != w || capture_.height != h)
        capture_ = BgraImage(w, h);
    premultiply(picture, capture_);

    // Content: alpha above 16, sampled on every second row and column.
    int minX = w, maxX = -1, minY = h, maxY = -1;
    for (int y = 0; y < h; y += 2) {
        const uint8_t* row = capture_.row(y);
        for (int x = 0; x < w; x += 2) {
            if (row[size_t(x) * 4 + 3] > 16) {
                minX = std::min(minX, x);
                maxX = std::max(maxX, x);
                minY = std::min(minY, y);
                maxY = std::max(maxY, y);
            }
        }
    }
    // Nothing visible leaves maxX at -1. The key request has not been taken yet at this point, so
    // it stays raised for a later picture.
    if (maxX < 0)
        return false;
    // Edges on multiples of 8 keep the crop, and so the tile grid, steady while a window's
    // shadow flickers by a pixel.
    const int left = minX & ~7, top = minY & ~7;
    // With content from x = 13 to 250 in a 1000 wide capture, left is 8 and right 248 + 8 = 256, a
    // crop 248 wide. min keeps the edge inside captures whose size is no multiple of 8.
    const int right = std::min(w, (maxX & ~7) + 8), bottom = std::min(h, (maxY & ~7) + 8);
    const int cw = right - left, ch = bottom - top;
    if (cw < kMinSide || ch < kMinSide)
        return false;
    if (cw < w || ch < h) {
        char line[96];
        std::snprintf(line, sizeof line, "screen: picture occupies %dx%d of the %dx%d capture", cw, ch, w, h);
        log_(line);
    }
    // After sendTiles has swapped the buffers, crop_ holds an older crop, perhaps of another size.
    // Every row is overwritten below, so its old pixels do not matter.
    if (crop_.width != cw || crop_.height != ch)
        crop_ = BgraImage(cw, ch);
    for (int y = 0; y < ch; ++y)
        std::memcpy(crop_.row(y), capture_.row(top + y) + size_t(left) * 4, crop_.stride());
    return true;
}
