// The 50 ms step of a picture channel: whether pictures are wanted (mode, viewers, the
// sharing flag), how often (viewer variants and the upload level), and from what.
#include "ScreenShare.h"

#include "X11Screen.h"

#include <cmath>
#include <cstring>

namespace {

// The kind, display, window, own pid and excluded pids all go in. Excluded pids are mixed in list
// order, so the same pids in another order give another identity.
uint64_t filterIdentity(const CaptureFilter& f)
{
    // FNV-1a over what the filter shows, so an unchanged choice keeps its stream.
    uint64_t h = 1469598103934665603ull;
    // Every value goes in as eight bytes, low byte first, so neighbouring values cannot run
    // together: 1 then 23 hashes differently from 12 then 3.
    const auto mix = [&h](uint64_t v) {
        for (int i = 0; i < 8; ++i, v >>= 8)
            h = (h ^ (v & 0xff)) * 1099511628211ull;
    };
    mix(uint64_t(f.kind));
    mix(f.display);
    mix(f.window);
    mix(uint64_t(f.onlyPid));
    for (int pid : f.excludedPids)
        mix(uint64_t(pid));
    return h;
}

}  // namespace

// A repeated call refreshes the channel's shared flag but keeps the running timer, so ticks are
// not doubled.
void ScreenShare::start()
{
    link_.setChannelShared(channel_, mode.load() != 0);
    if (!timer_.active())
        timer_ = main_.every(std::chrono::milliseconds(kTickMs), [this] { tick(); });
}

// Decides in a fixed order: camera shutdown, upload pause, thinning of ticks, then camera, idle or
// screen. Each early return depends on the checks above it having run.
void ScreenShare::tick()
{
    const int m = mode.load();
    const bool active = m != 0 && link_.screenViewers() > 0 && link_.sharing();
    // The camera belongs to channel 1 in mode 3. A wanted preview keeps it on even with no
    // viewers.
    const bool cameraWanted = channel_ == 1 && m == 3 && !testPicture_ && (active || previewWanted.load());
    // This comes before the early returns, so the camera is turned off even while the upload is
    // paused.
    if (camera_ && !cameraWanted && camera_->running())
        camera_->stop();
    ++tickCount_;
    const int level = link_.uploadLevel();

    // State 3 doubles as the memory of the pause: the key requests for both variants are raised
    // once, on entering it, and not on every paused tick.
    if (level >= 3 && active) {
        // Paused for a slow upload; pictures resume with keys.
        if (link_.screenState(channel_) != 3) {
            link_.setScreenState(channel_, 3);
            link_.raiseKeyRequest(channel_, false);
            link_.raiseKeyRequest(channel_, true);
        }
        // The local preview goes on during a pause, with nothing sent to the encoder.
        if (cameraWanted)
            cameraTick(false);
        return;
    }
    // Only the pause state is cleared here; states 1 and 2 stay until a later step finds a
    // picture.
    if (link_.screenState(channel_) == 3)
        link_.setScreenState(channel_, 0);
    // Dropping odd ticks leaves one step in 100 ms.
    if (level >= 2 && (tickCount_ & 1))
        return;
    const int jpeg = link_.jpegViewers();
    if (cameraWanted) {
        // With JPEG viewers the camera runs on even ticks only, at most 10 pictures a second
        // instead of 20.
        if (jpeg > 0 && (tickCount_ & 1))
            return;
        cameraTick(active);
        return;
    }
    if (!active) {
        previousWidth_ = 0;
        if (stream_ && stream_->running())
            stream_->stop();
        return;
    }
    screenStep(jpeg);
}

// The caller must already hold busy_. It is released after process() ends, or at once when the
// queue refuses the job; otherwise no further picture would ever be taken. The captured pointer
// keeps the picture alive until then.
void ScreenShare::encodeLater(std::shared_ptr<const BgraImage> picture)
{
    if (!work_->post([this, picture] {
            process(*picture);
            busy_.store(false);
        }))
        busy_.store(false);
}

void ScreenShare::screenStep(int jpeg)
{
    // 5 pictures a second with JPEG viewers, 10 without.
    if (channel_ == 0 && (tickCount_ & (jpeg > 0 ? 3u : 1u)) != 0)
        return;
    const int64_t now = steadyMs_();
    if (channel_ == 0 && desktop_) {
        // A switch to another virtual desktop shows windows in passing; wait until it settles.
        const long desktop = desktop_->currentDesktop();
        // -1 means no desktop has been read yet, so the first reading starts no quiet time.
        if (lastDesktop_ != -1 && desktop != lastDesktop_)
            quietUntilMs_ = now + kDesktopQuietMs;
        lastDesktop_ = desktop;
    }
    if (channel_ == 0 && now < quietUntilMs_)
        return;
    // Takes the single picture slot, skipping this tick if the last picture is still being
    // encoded. Every return below must give the slot back or hand it to encodeLater.
    if (busy_.exchange(true))
        return;
    if (testPicture_) {
        encodeLater(std::make_shared<const BgraImage>(fakeImage()));
        return;
    }
    if (access_->screen() != CaptureAccess::State::Granted) {
        link_.setScreenState(channel_, 1);
        log("screen: macOS has not granted Screen Recording to this copy of RuvoStream");
        // The request and the callback happen once, while the state is reported on each attempt.
        if (!permissionAsked_) {
            permissionAsked_ = true;
            access_->requestScreen();
            if (onScreenDenied)
                onScreenDenied();
        }
        busy_ = false;
        return;
    }

    const int m = mode.load();
    const bool jpegPresent = jpeg > 0;
    // Listing windows is repeated only when the mode changes, JPEG viewers appear or vanish, or
    // the cached choice gets too old. Other changes, such as a new share display, are picked up by
    // the age limit at the latest.
    if (!haveChoice_ || cachedMode_ != m || cachedJpeg_ != jpegPresent || now - cachedAtMs_ >= kChoiceCacheMs) {
        std::string error;
        if (!desktop_)
            desktop_ = captureFactory_ ? captureFactory_(error) : openX11Screen(nullptr, error);
        ShareableContent content;
        if (!desktop_ || !desktop_->shareableContent(content, error)) {
            desktop_.reset();  // opened again on a later tick
            link_.setScreenState(channel_, 1);
            log("screen: could not list windows: %s", error.c_str());
            busy_ = false;
            return;
        }
        if (content.displays.empty()) {
            // Nothing to show at all (no display is listed): nothing to share.
            if (now - nothingLoggedMs_ >= kNothingLogMs) {
                nothingLoggedMs_ = now;
                log("screen: no DAW window found among %lu windows", (unsigned long)content.windows.size());
            }
            link_.setScreenState(channel_, 2);
            busy_ = false;
            return;
        }
        const uint32_t display = link_.shareDisplay();
        Choice c = choose(content, m, display, ownPid_, isDaw_);
        // Without a DAW window every tick asks again; the line goes to the log once a minute.
        const bool nothing = c.outcome == Choice::Outcome::NoDawWindow;
        if (!c.log.empty() && (!nothing || now - nothingLoggedMs_ >= kNothingLogMs)) {
            if (nothing)
                nothingLoggedMs_ = now;
            log("%s", c.log.c_str());
        }
        // Stopping the stream ends pictures of a window that is gone, and clearing haveChoice_
        // makes the next step look again instead of using the cache.
        if (c.outcome == Choice::Outcome::NoDawWindow) {
            if (stream_)
                stream_->stop();
            haveChoice_ = false;
        }
        if (c.outcome == Choice::Outcome::NoDawWindow || c.outcome == Choice::Outcome::NoDisplay)
            link_.setScreenState(channel_, 2);
        // A width below 1 is refused here because the scale below divides by it.
        if (c.outcome != Choice::Outcome::Capture || c.width < 1) {
            busy_ = false;
            return;
        }
        // The cap at 1.0 means small sources are never enlarged. A source twice the maximum width
        // gives s = 0.5 and both sides are halved; the lower bound of 1 keeps a very flat crop
        // from rounding to height 0.
        const double s = std::min(kMaxStreamWidth / c.width, 1.0);
        CaptureConfig config;
        config.width = std::max(1, int(std::lround(c.width * s)));
        config.height = std::max(1, int(std::lround(c.height * s)));
        config.source = c.crop;
        char key[160];
        // The key must be built before c is moved into the cache. Crop values are rounded to whole
        // units, so smaller shifts leave the key unchanged.
        std::snprintf(key, sizeof key, "%d|%dx%d|%.0f,%.0f,%.0f,%.0f|%lu|%lu", m, config.width, config.height,
                      c.crop.x, c.crop.y, c.crop.width, c.crop.height, (unsigned long)filterIdentity(c.filter),
                      (unsigned long)display);
        cachedChoice_ = std::move(c);
        cachedConfig_ = config;
        cachedKey_ = key;
        cachedMode_ = m;
        cachedJpeg_ = jpegPresent;
        cachedAtMs_ = now;
        haveChoice_ = true;
    }

    if (!stream_) {
        RvScreenStream::Options o;
        o.capture = captureFactory_;
        o.main = &main_;
        o.log = log_;
        o.interval = streamInterval_;
        stream_ = std::make_unique<RvScreenStream>(std::move(o));
    }
    // Called on every step, also with a cached choice; the key tells the stream which choice this
    // is.
    stream_->showFilter(cachedChoice_.filter, cachedConfig_, cachedKey_);
    std::shared_ptr<const BgraImage> picture = stream_->copyLatest();
    // Until the stream has a picture the state stays as it was, and the slot is freed for the next
    // try.
    if (!picture) {
        busy_ = false;
        return;
    }
    link_.setScreenState(channel_, 0);
    // Logged when the width differs from the last one logged; a change of height alone adds no
    // line.
    if (size_t(picture->width) != loggedWidth_) {
        loggedWidth_ = size_t(picture->width);
        log("screen: streaming %zux%zu", size_t(picture->width), size_t(picture->height));
    }
    encodeLater(std::move(picture));
}

// With send false the picture serves the preview only. Access is checked first, so no camera
// object is made before it is granted.
void ScreenShare::cameraTick(bool send)
{
    const CaptureAccess::State access = access_->camera();
    if (access != CaptureAccess::State::Granted) {
        link_.setScreenState(channel_, 1);
        // One of the two actions runs, once: the system question if it was never asked, otherwise
        // the denied callback.
        if (!cameraAsked_) {
            cameraAsked_ = true;
            if (access == CaptureAccess::State::NotAsked)
                access_->requestCamera();  // the answer shows on a later tick
            else if (onCameraDenied)
                onCameraDenied();
        }
        return;
    }
    if (!camera_)
        camera_ = std::make_unique<RvCamera>(cameraFactory_, steadyMs_);
    if (!camera_->running()) {
        camera_->start();
        previousWidth_ = 0;
    }
    // The preview shares the encoder's slot, so it also skips pictures while one is being encoded.
    if (busy_.exchange(true))
        return;
    if (std::shared_ptr<const BgraImage> picture = camera_->copyLatest()) {
        link_.setScreenState(channel_, 0);
        if (previewWanted.load() && onCameraFrame)
            onCameraFrame(picture);
        // The preview callback must come first, as the pointer is moved away here. The return
        // leaves busy_ set for the encode job to clear.
        if (send) {
            encodeLater(std::move(picture));
            return;
        }
        previousWidth_ = 0;
    }
    busy_ = false;
}

BgraImage ScreenShare::fakeImage() const
{
    return fakeImage(double(steadyMs_()) / 1000.0);
}

// The picture depends only on the given time, so equal seconds give equal pixels.
BgraImage ScreenShare::fakeImage(double seconds)
{
    static constexpr int W = 1280, H = 720;
    BgraImage img(W, H);
    // Takes colours from 0 to 1 and writes them in blue, green, red, alpha order. Rectangles are
    // clipped to the picture, so parts outside write nothing.
    const auto fill = [&img](int x0, int y0, int w, int h, double r, double g, double b) {
        const uint8_t px[4] = {uint8_t(std::lround(b * 255)), uint8_t(std::lround(g * 255)),
                               uint8_t(std::lround(r * 255)), 255};
        for (int y = std::max(0, y0); y < std::min(H, y0 + h); ++y)
            for (int x = std::max(0, x0); x < std::min(W, x0 + w); ++x)
                std::memcpy(img.row(y) + size_t(x) * 4, px, 4);
    };
    fill(0, 0, W, H, 0.13, 0.13, 0.14);
    // Drawn bottom-up: bar i stands 570 - 90 i above the bottom edge.
    for (int i = 0; i < 6; ++i)
        fill(220 + 40 * i, H - (570 - 90 * i) - 70, 700 - 60 * i, 70, 0.2 + 0.1 * i, 0.45, 0.9 - 0.1 * i);
    // The white line moves 40 pixels a second and wraps after 25 seconds, staying between x = 220
    // and 1219.
    fill(220 + int(std::fmod(40 * seconds, 1000.0)), 0, 2, H, 1, 1, 1);
    return img;
}
