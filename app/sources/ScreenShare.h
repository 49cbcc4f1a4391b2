// The studio's picture source for one channel (0 the screen, 1 the studio camera). A 50 ms
// main-thread timer decides whether pictures are wanted, how often and from what, takes one
// (the DAW window, an entire display, the camera or the test picture), and encodes it on the
// channel's work queue into picture frames for the variants that have viewers: JPEG tiles
// of the changed regions, full H.264 and light H.264.
#pragma once

#include "BgraImage.h"
#include "CameraDevice.h"
#include "CaptureAccess.h"
#include "Dispatch.h"
#include "H264Enc.h"
#include "JpegEncoder.h"
#include "RvCamera.h"
#include "RvScreenStream.h"
#include "ScreenCapture.h"
#include "ScreenLink.h"

#include <atomic>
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

        RvScreenStream::CaptureFactory screenCapture;        // empty: the X display
        std::shared_ptr<CaptureAccess> access;               // empty: systemCaptureAccess()
        RvCamera::DeviceFactory camera;                      // empty: makeCameraDevice()
        std::function<bool(const std::string& app)> isDaw;   // empty: IsDawBundle
        rv::MainQueue* main = nullptr;                       // empty: the process's main queue
        bool testPicture = false;                            // send fakeImage() instead
        int ownPid = 0;                                      // 0: this process
        std::chrono::milliseconds streamInterval{1000 / 6};
    };

    // What the screen channel captures, chosen from the desktop's windows and displays.
    struct Choice {
        enum class Outcome { Capture, NoDawWindow, NotOnScreen, NoDisplay };
        Outcome outcome = Outcome::NoDisplay;
        CaptureFilter filter;
        ScreenRect crop;  // empty: all of the filter's source
        double width = 0, height = 0;
        std::string log;
    };

    static constexpr int kMinSide = 16;
    static constexpr int kMaxSide = 4096;
    static constexpr int kTileSide = 128;
    static constexpr int kJpegQuality = 50;
    static constexpr size_t kMaxTileJpeg = 16777215;   // exclusive
    static constexpr size_t kMaxCameraJpeg = 200000;   // exclusive

    static constexpr int kTickMs = 50;
    static constexpr int64_t kChoiceCacheMs = 1000;
    static constexpr int64_t kDesktopQuietMs = 2000;
    static constexpr int kMaxStreamWidth = 960;
    static constexpr int64_t kNothingLogMs = 60000;

    ScreenShare(ScreenLink& link, int channel);
    ScreenShare(ScreenLink& link, int channel, Options options);
    // Stops the timer, finishes the picture being encoded and stops the capture.
    ~ScreenShare();
    ScreenShare(const ScreenShare&) = delete;
    ScreenShare& operator=(const ScreenShare&) = delete;

    // Main thread. Called once when Screen Recording is not granted / camera access refused.
    std::function<void()> onScreenDenied;
    std::function<void()> onCameraDenied;
    // Each camera picture while the app shows its own preview.
    std::function<void(std::shared_ptr<const BgraImage>)> onCameraFrame;
    std::atomic<bool> previewWanted{false};
    // 0 off, 1 the DAW window, 2 an entire display, 3 the camera (the app sets it).
    std::atomic<int> mode{0};

    // Publishes whether this channel shares pictures and starts the 50 ms timer.
    void start();
    // The 50 ms step, on the main thread.
    void tick();
    // The camera step: keep the camera running, hand its picture to the preview and, when
    // send is set, to the encoders.
    void cameraTick(bool send);
    // The generated test picture at the given media time.
    static BgraImage fakeImage(double seconds);
    BgraImage fakeImage() const;
    // The screen choice for a mode (1 the DAW window, 2 an entire display).
    static Choice choose(const ShareableContent& content, int mode, uint32_t shareDisplay, int ownPid,
                         const std::function<bool(const std::string&)>& isDaw);
    // Waits until the work queue has encoded what it was given.
    void waitIdle();

    // Encodes one captured picture of this channel, on the channel's work queue.
    void process(const BgraImage& picture);
    // Both H.264 variants of one picture at width x height (light: at most lightMaxWidth
    // wide). fullKey is the full key request, already taken from the server.
    void sendH264(const BgraImage& picture, int width, int height, bool fullKey, int fullKbps,
                  int lightMaxWidth, int lightKbps);
    // One camera picture: both H.264 variants and a single whole-picture JPEG tile.
    void sendCameraFrame(const BgraImage& picture, int width, int height);
    // Makes the next JPEG picture a full one (previous width 0).
    void forgetPrevious() { previousWidth_.store(0); }

    // Appends a 16-bit little-endian value.
    static void put16(std::string& out, unsigned value);
    static void put32(std::string& out, uint32_t value);

private:
    bool cropToContent(const BgraImage& picture);
    // The JPEG frame of the crop buffer; true when one was sent.
    bool sendTiles(bool full);
    std::string frameHeader(int flags, int width, int height, unsigned third) const;
    void screenStep(int jpegViewers);
    // Encodes a picture on the work queue; busy ends afterwards.
    void encodeLater(std::shared_ptr<const BgraImage> picture);
    void log(const char* format, ...) __attribute__((format(printf, 2, 3)));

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
    // Size of the last JPEG picture; width 0 forces a full one (the tick clears it too).
    std::atomic<int> previousWidth_{0};
    int previousHeight_ = 0;

    // ---- main thread ----
    H264Enc::Clock steadyMs_;
    RvScreenStream::CaptureFactory captureFactory_;
    std::shared_ptr<CaptureAccess> access_;
    RvCamera::DeviceFactory cameraFactory_;
    std::function<bool(const std::string&)> isDaw_;
    rv::MainQueue& main_;
    const bool testPicture_;
    const int ownPid_;
    const std::chrono::milliseconds streamInterval_;
    std::atomic<bool> busy_{false};
    bool permissionAsked_ = false;
    bool cameraAsked_ = false;
    unsigned tickCount_ = 0;
    std::unique_ptr<ScreenCapture> desktop_;  // for the window list
    bool haveChoice_ = false;
    Choice cachedChoice_;
    CaptureConfig cachedConfig_;
    std::string cachedKey_;
    int cachedMode_ = 0;
    bool cachedJpeg_ = false;
    int64_t cachedAtMs_ = 0;
    long lastDesktop_ = -1;
    int64_t quietUntilMs_ = 0;
    std::unique_ptr<RvScreenStream> stream_;
    size_t loggedWidth_ = 0;
    int64_t nothingLoggedMs_ = INT64_MIN / 2;
    std::unique_ptr<RvCamera> camera_;
    rv::TimerHandle timer_;
    // Last: it goes first, so nothing is being encoded while the rest is torn down.
    std::unique_ptr<rv::SerialQueue> work_;
};
