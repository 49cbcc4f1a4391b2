// The studio camera: reads its device on a thread of its own ("ruvostream.camera") and
// keeps the latest picture, at most about 14 a second. A camera that is missing or busy
// is tried again by a later start, at most once a second.
#pragma once

#include "BgraImage.h"
#include "CameraDevice.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class RvCamera {
public:
    using DeviceFactory = std::function<std::unique_ptr<CameraDevice>()>;
    using Clock = std::function<int64_t()>;  // monotonic milliseconds

    static constexpr int64_t kMinFrameGapMs = 70;
    static constexpr int64_t kRetryMs = 1000;

    // Empty arguments take makeCameraDevice() and the steady clock.
    explicit RvCamera(DeviceFactory factory = {}, Clock clock = {});
    ~RvCamera();
    RvCamera(const RvCamera&) = delete;
    RvCamera& operator=(const RvCamera&) = delete;

    // Main thread. Nothing when the camera runs, or when it failed less than a second ago.
    void start();
    void stop();
    // The camera is open or opening.
    bool running() const;
    // The latest picture, or none.
    std::shared_ptr<const BgraImage> copyLatest();

private:
    void run();
    void reap();

    DeviceFactory factory_;
    Clock clock_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> failed_{false};
    std::atomic<int64_t> failedAtMs_{INT64_MIN / 2};
    std::mutex mutex_;
    std::shared_ptr<const BgraImage> latest_;
};
