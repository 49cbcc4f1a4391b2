/*
 * Reads a camera on one thread per opening and publishes its newest picture through a shared Run.
 * start() makes the Run and its thread, run() fills it until it is told to stop or a read fails,
 * and copyLatest() takes the picture under the Run's mutex. stop() and a restart after a failure
 * move the pair to ending_, where reapEnded() or the destructor joins it.
 */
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
    for (auto& e : ending_)
        e.second.join();
}

bool RvCamera::running() const
{
    return run_ && !run_->failed.load();
}

void RvCamera::reapEnded()
{
    for (auto it = ending_.begin(); it != ending_.end();) {
        if (it->first->done.load()) {
            it->second.join();
            it = ending_.erase(it);
        } else {
            ++it;
        }
    }
}

void RvCamera::start()
{
    reapEnded();
    if (running())
        return;
    if (run_) {  // a camera that failed: its thread has ended or is about to
        failedAtMs_ = run_->failedAtMs.load();
        ending_.emplace_back(std::move(run_), std::move(thread_));
    }
    // A failure at 5000 blocks a start at 5600 but not one at 6000.
    if (clock_() - failedAtMs_ < kRetryMs)
        return;
    run_ = std::make_shared<Run>();
    // The thread gets copies and never touches this object, whose members the main thread changes.
    thread_ = std::thread([r = run_, factory = factory_, clock = clock_] { run(r, factory, clock); });
}

void RvCamera::stop()
{
    reapEnded();
    if (!run_)
        return;
    run_->stopping = true;
    if (run_->failed.load())
        failedAtMs_ = run_->failedAtMs.load();
    ending_.emplace_back(std::move(run_), std::move(thread_));
}

std::shared_ptr<const BgraImage> RvCamera::copyLatest()
{
    if (!run_)
        return nullptr;
    std::lock_guard lock(run_->mutex);
    return run_->latest;
}

void RvCamera::run(const std::shared_ptr<Run>& r, const DeviceFactory& factory, const Clock& clock)
{
    // Linux takes at most 15 characters for a thread name and refuses longer ones.
    pthread_setname_np(pthread_self(), std::string("ruvostream.camera").substr(0, 15).c_str());
    std::unique_ptr<CameraDevice> device = factory();
    if (!device || !device->open()) {
        // The time is stored before the flag, so whoever sees failed also reads the matching time.
        r->failedAtMs = clock();
        r->failed = true;
        r->done = true;
        return;
    }
    int64_t lastMs = INT64_MIN / 2;
    BgraImage picture;
    while (!r->stopping.load()) {
        const CameraDevice::Read got = device->read(picture, 100);
        if (got == CameraDevice::Read::Failed) {  // unplugged
            r->failedAtMs = clock();
            r->failed = true;
            break;
        }
        if (got != CameraDevice::Read::Picture)
            continue;
        const int64_t now = clock();
        if (now - lastMs < kMinFrameGapMs)
            continue;
        lastMs = now;
        // The pixels are copied before the lock is taken, so copyLatest() waits only for a pointer
        // move.
        auto copy = std::make_shared<const BgraImage>(picture);
        std::lock_guard lock(r->mutex);
        r->latest = std::move(copy);
    }
    device->close();
    device.reset();
    r->done = true;
}
