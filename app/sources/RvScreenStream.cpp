/*
 * Grabs pictures in a loop on a worker thread and lets the main thread fetch the newest one.
 * showFilter swaps the settings of a running worker or starts a new one. Each round of the loop
 * copies the settings, grabs and scales without the lock, then publishes the result for
 * copyLatest. The mutex guards the settings, the stop flag and the latest picture. After a failed
 * start or grab the thread posts stopped to the main queue, which joins it there; stop ends it
 * from outside.
 */
#include "RvScreenStream.h"

#include "BgraScale.h"
#include "RvLog.h"
#include "X11Screen.h"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <thread>

struct RvScreenStream::Worker {
    std::mutex mutex;
    std::condition_variable wake;
    CaptureFilter filter;
    CaptureConfig config;
    bool stopping = false;
    std::shared_ptr<const BgraImage> latest;
    std::thread thread;
};

RvScreenStream::RvScreenStream(Options options) : options_(std::move(options))
{
    if (!options_.capture)
        options_.capture = [](std::string& error) { return openX11Screen(nullptr, error); };
    if (!options_.main)
        options_.main = &rv::MainQueue::main();
    if (!options_.log)
        options_.log = RvLog;
}

RvScreenStream::~RvScreenStream()
{
    stop();
}

void RvScreenStream::showFilter(const CaptureFilter& filter, const CaptureConfig& config, const std::string& key)
{
    if (worker_ && key == key_)
        return;
    key_ = key;
    if (worker_) {
        // Both change under one lock, so a round never pairs the new filter with the old
        // configuration. The thread is not woken: the change takes effect with the next round, and
        // latest holds the old picture until then.
        std::lock_guard lock(worker_->mutex);
        worker_->filter = filter;
        worker_->config = config;
        return;
    }
    worker_ = std::make_unique<Worker>();
    worker_->filter = filter;
    worker_->config = config;
    // Marks this worker's reports. If worker 1 fails but is stopped and replaced before its report
    // runs, generation_ is already 2 and the report leaves the new worker alone.
    const uint64_t generation = ++generation_;
    Worker* w = worker_.get();
    // The thread ends before the worker goes (stop joins it), so it may use w and the
    // options; reports to the main thread check that this stream still exists.
    w->thread = std::thread([this, w, generation, alive = std::weak_ptr<int>(alive_)] {
        // Linux refuses thread names above 15 characters, so this one is cut to "ruvostream.scre".
        pthread_setname_np(pthread_self(), std::string("ruvostream.screenstream").substr(0, 15).c_str());
        const auto report = [&](const std::string& line) {
            options_.log(line);
            options_.main->post([this, generation, alive] {
                if (alive.lock())
                    stopped(generation);
            });
        };
        std::string error;
        std::unique_ptr<ScreenCapture> capture = options_.capture(error);
        if (!capture) {
            report("screen: stream could not start: " + error);
            return;
        }
        std::unique_lock lock(w->mutex);
        while (!w->stopping) {
            const CaptureFilter filter = w->filter;
            const CaptureConfig config = w->config;
            lock.unlock();
            // Taken before the grab, so its time counts towards the interval: at 166 ms, a round
            // that took 40 ms waits about 126 ms more.
            const auto began = std::chrono::steady_clock::now();
            BgraImage picture;
            if (!capture->grab(filter, config.source, config.showsCursor, picture, error)) {
                report("screen: stream stopped: " + error);
                return;
            }
            std::shared_ptr<const BgraImage> scaled;
            // A configured width or height below 1 leaves the picture at its own size.
            if (config.width >= 1 && config.height >= 1 &&
                (picture.width != config.width || picture.height != config.height))
                scaled = std::make_shared<const BgraImage>(scaleBgra(picture, config.width, config.height));
            else
                scaled = std::make_shared<const BgraImage>(std::move(picture));
            lock.lock();
            w->latest = std::move(scaled);
            w->wake.wait_until(lock, began + options_.interval, [w] { return w->stopping; });
        }
    });
}

void RvScreenStream::stopped(uint64_t generation)
{
    if (worker_ && generation == generation_) {
        // The report is the last thing the thread does, so this join is short.
        worker_->thread.join();
        worker_.reset();
        key_.clear();
    }
}

void RvScreenStream::stop()
{
    key_.clear();
    if (!worker_)
        return;
    {
        // Setting the flag under the lock keeps the thread from missing the wake-up between
        // testing the flag and going to sleep.
        std::lock_guard lock(worker_->mutex);
        worker_->stopping = true;
    }
    worker_->wake.notify_all();
    worker_->thread.join();
    worker_.reset();
}

std::shared_ptr<const BgraImage> RvScreenStream::copyLatest()
{
    if (!worker_)
        return nullptr;
    std::lock_guard lock(worker_->mutex);
    return worker_->latest;
}
