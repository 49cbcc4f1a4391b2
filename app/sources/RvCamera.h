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
#include <utility>
#include <vector>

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
    // Main thread. Tells the camera's thread to end and returns at once; the destructor
    // waits for the threads that are still ending.
    void stop();
    // The camera is open or opening.
    bool running() const;
    // The latest picture, or none.
    std::shared_ptr<const BgraImage> copyLatest();

private:
    // One opening of the device and its thread. The thread keeps it alive, so a stop only
    // tells it to end and never waits for the device's read.
    struct Run {
        std::atomic<bool> stopping{false};
        std::atomic<bool> done{false};
        std::atomic<bool> failed{false};
        std::atomic<int64_t> failedAtMs{0};
        std::mutex mutex;
        std::shared_ptr<const BgraImage> latest;
    };
    static void run(const std::shared_ptr<Run>& r, const DeviceFactory& factory, const Clock& clock);
    // Joins the threads of earlier runs that have ended (their join does not wait).
    void reapEnded();

    DeviceFactory factory_;
    Clock clock_;
    std::shared_ptr<Run> run_;
    std::thread thread_;
    std::vector<std::pair<std::shared_ptr<Run>, std::thread>> ending_;
    int64_t failedAtMs_ = INT64_MIN / 2;
};
