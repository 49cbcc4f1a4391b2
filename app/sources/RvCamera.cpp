#include "RvCamera.h"

#include <pthread.h>

#include <chrono>
#include <string>

RvCamera::RvCamera(DeviceFactory factory, Clock clock)
    : factory_(factory ? std::move(factory) : DeviceFactory(makeCameraDevice)),
      clock_(clock ? std::move(clock) : Clock([] {
          using namespace std::chrono;
          return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
      }))
{
}

RvCamera::~RvCamera()
{
    stop();
}

bool RvCamera::running() const
{
    return thread_.joinable() && !failed_.load();
}

void RvCamera::reap()
{
    if (thread_.joinable())
        thread_.join();
    stopping_ = false;
    failed_ = false;
}

void RvCamera::start()
{
    if (running())
        return;
    reap();  // a camera that failed has ended its thread
    if (clock_() - failedAtMs_.load() < kRetryMs)
        return;
    thread_ = std::thread([this] { run(); });
}

void RvCamera::stop()
{
    stopping_ = true;
    reap();
    std::lock_guard lock(mutex_);
    latest_.reset();
}

std::shared_ptr<const BgraImage> RvCamera::copyLatest()
{
    std::lock_guard lock(mutex_);
    return latest_;
}

void RvCamera::run()
{
    pthread_setname_np(pthread_self(), std::string("ruvostream.camera").substr(0, 15).c_str());
    std::unique_ptr<CameraDevice> device = factory_();
    if (!device || !device->open()) {
        failedAtMs_ = clock_();
        failed_ = true;
        return;
    }
    int64_t lastMs = INT64_MIN / 2;
    BgraImage picture;
    while (!stopping_.load()) {
        const CameraDevice::Read r = device->read(picture, 100);
        if (r == CameraDevice::Read::Failed) {  // unplugged
            failedAtMs_ = clock_();
            failed_ = true;
            break;
        }
        if (r != CameraDevice::Read::Picture)
            continue;
        const int64_t now = clock_();
        if (now - lastMs < kMinFrameGapMs)
            continue;
        lastMs = now;
        auto copy = std::make_shared<const BgraImage>(picture);
        std::lock_guard lock(mutex_);
        latest_ = std::move(copy);
    }
    device->close();
}
