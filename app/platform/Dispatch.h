// The app's dispatch layer: a main queue drained by one thread (the UI thread in the app,
// or run() in programs without Qt), serial queues each on a thread of its own, timers on the
// main queue, and a helper for steps that must do nothing once their owner is gone.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace rv {

using DispatchClock = std::function<std::chrono::steady_clock::time_point()>;

// Stops a timer made by MainQueue::after or MainQueue::every. Copyable; cancel() works from
// any thread, also from inside the timer's own block. Dropping the handle does not cancel.
class TimerHandle {
public:
    TimerHandle() = default;
    void cancel();
    bool active() const;

private:
    friend class MainQueue;
    explicit TimerHandle(std::shared_ptr<std::atomic<bool>> cancelled) : cancelled_(std::move(cancelled)) {}
    std::shared_ptr<std::atomic<bool>> cancelled_;
};

class MainQueue {
public:
    // An empty clock uses steady_clock; tests pass a clock they step.
    explicit MainQueue(DispatchClock clock = {});
    ~MainQueue();
    MainQueue(const MainQueue&) = delete;
    MainQueue& operator=(const MainQueue&) = delete;

    // The process's main queue.
    static MainQueue& main();

    // From any thread: run fn on the draining thread, after everything posted before it.
    void post(std::function<void()> fn);

    // From any thread: run fn once, ms after now; or every ms until cancelled.
    TimerHandle after(std::chrono::milliseconds ms, std::function<void()> fn);
    TimerHandle every(std::chrono::milliseconds ms, std::function<void()> fn);

    // Runs the blocks posted before the call, in order, then the timers that are due, in order
    // of their due time (ties in order of creation). Returns how many ran.
    std::size_t runPending();
    // Runs blocks and timers as they come for ms of real time.
    void runFor(std::chrono::milliseconds ms);
    // Runs blocks and timers until quit().
    void run();
    // From any thread: make run() return after the block that is running.
    void quit();

    // For an outside event loop: a descriptor that turns readable when a block is posted or a
    // timer is added (runPending() clears it), and the wait until the next timer is due.
    int wakeFd() const { return wakeFd_; }
    std::optional<std::chrono::milliseconds> untilNextTimer() const;

private:
    struct Timer {
        std::function<void()> fn;
        std::chrono::milliseconds period{0};  // 0: runs once
        std::shared_ptr<std::atomic<bool>> cancelled;
    };
    using TimerKey = std::pair<std::chrono::steady_clock::time_point, std::uint64_t>;

    TimerHandle addTimer(std::chrono::milliseconds ms, std::chrono::milliseconds period, std::function<void()> fn);
    void wake();
    void clearWake();
    // Waits until something is posted, the next timer is due, or deadline (real time).
    void waitForWork(std::chrono::steady_clock::time_point deadline);

    DispatchClock clock_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> blocks_;
    std::map<TimerKey, Timer> timers_;
    std::uint64_t nextTimerSeq_ = 0;
    std::uint64_t changes_ = 0;  // raised by every post, timer and quit; wakes waitForWork
    bool quit_ = false;
    int wakeFd_ = -1;
};

// A thread that runs posted blocks one at a time, in the order they were posted.
class SerialQueue {
public:
    explicit SerialQueue(std::string name = {});
    // Runs the blocks already posted, then joins the thread.
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    // From any thread. False once the queue is shutting down (the block is dropped).
    bool post(std::function<void()> fn);
    // Drops the blocks that have not started yet; the running one finishes.
    void cancelPending();

private:
    void loop();

    std::string name_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> blocks_;
    bool stopping_ = false;
    std::thread thread_;
};

// Wraps fn(T&) into a block that runs it only while target still exists, so a step posted
// for an owner that has gone in the meantime does nothing.
template <class T, class F>
std::function<void()> weakStep(std::weak_ptr<T> target, F fn) {
    return [target = std::move(target), fn = std::move(fn)]() mutable {
        if (std::shared_ptr<T> alive = target.lock()) fn(*alive);
    };
}

}  // namespace rv
