/*
 * Runs posted functions and timers on the thread that pumps MainQueue, and posted functions in
 * order on a SerialQueue's own thread. On MainQueue, post(), the timer calls and quit() change the
 * state under the mutex, raise changes_, then signal both the condition variable and the eventfd.
 * runPending() does one pass over that work; run() and runFor() alternate passes with
 * waitForWork(). Functions are called with the mutex released, so they may post, add timers or
 * quit.
 */
#include "Dispatch.h"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace rv {

// Only sets the shared flag. The timer stays in the queue until it is due, when runPending() drops
// it without calling it.
void TimerHandle::cancel() {
    if (cancelled_) cancelled_->store(true);
}

bool TimerHandle::active() const { return cancelled_ && !cancelled_->load(); }

MainQueue::MainQueue(DispatchClock clock) : clock_(std::move(clock)) {
    if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

MainQueue::~MainQueue() {
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

MainQueue& MainQueue::main() {
    static MainQueue queue;
    return queue;
}

void MainQueue::post(std::function<void()> fn) {
    {
        std::lock_guard lock(mutex_);
        blocks_.push_back(std::move(fn));
        ++changes_;
    }
    cv_.notify_all();
    wake();
}

TimerHandle MainQueue::after(std::chrono::milliseconds ms, std::function<void()> fn) {
    return addTimer(ms, std::chrono::milliseconds{0}, std::move(fn));
}

TimerHandle MainQueue::every(std::chrono::milliseconds ms, std::function<void()> fn) {
    // A zero period would make one pass spin on the same timer.
    return addTimer(ms, std::max(ms, std::chrono::milliseconds{1}), std::move(fn));
}

TimerHandle MainQueue::addTimer(std::chrono::milliseconds ms, std::chrono::milliseconds period,
                                std::function<void()> fn) {
    // Timer and handle share this flag, so cancelling needs neither the queue's mutex nor the
    // queue itself.
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    {
        std::lock_guard lock(mutex_);
        // The sequence number keeps timers with the same due time apart and runs them in the order
        // they were added.
        TimerKey key{clock_() + ms, nextTimerSeq_++};
        timers_.emplace(key, Timer{std::move(fn), period, cancelled});
        ++changes_;
    }
    cv_.notify_all();
    wake();
    return TimerHandle(cancelled);
}

std::size_t MainQueue::runPending() {
    // Cleared before the blocks are taken: a post that comes later leaves the eventfd readable.
    // Clearing afterwards could swallow the wake of a block this pass did not take.
    clearWake();
    std::deque<std::function<void()>> blocks;
    {
        std::lock_guard lock(mutex_);
        // Whatever these functions post lands in the emptied queue and waits for the next pass.
        blocks.swap(blocks_);
    }
    std::size_t ran = 0;
    for (auto& fn : blocks) {
        fn();
        ++ran;
    }

    // Only timers due at the start of the pass run in it, so a timer that adds another
    // cannot keep one pass going forever.
    auto now = clock_();
    std::vector<TimerKey> due;
    {
        std::lock_guard lock(mutex_);
        for (auto it = timers_.begin(); it != timers_.end() && it->first.first <= now; ++it) due.push_back(it->first);
    }
    for (const TimerKey& key : due) {
        Timer timer;
        {
            std::lock_guard lock(mutex_);
            auto it = timers_.find(key);
            // A function run earlier in this pass may have pumped the queue itself and already
            // taken this timer.
            if (it == timers_.end()) continue;
            timer = std::move(it->second);
            timers_.erase(it);
        }
        // Checked just before the call, so a cancel from an earlier function in the same pass
        // still counts.
        if (timer.cancelled->load()) continue;
        timer.fn();
        ++ran;
        if (timer.period.count() == 0) {
            timer.cancelled->store(true);  // done: the handle reports it inactive
            continue;
        }
        // The function may have cancelled its own timer, which must then not be added again.
        if (timer.cancelled->load()) continue;
        // Keep the timer's phase; periods missed while the queue was busy are skipped, not run in a burst.
        auto next = key.first + timer.period;
        // Due at 100 with a period of 20 and now at 165: next is 120, (165 - 120) / 20 + 1 = 3
        // periods are added, and it runs again at 180.
        if (next <= now) next += ((now - next) / timer.period + 1) * timer.period;
        std::lock_guard lock(mutex_);
        timers_.emplace(TimerKey{next, key.second}, std::move(timer));
    }
    return ran;
}

void MainQueue::runFor(std::chrono::milliseconds ms) {
    // Real time, not the injected clock, so a test clock that stands still cannot keep this from
    // returning. Even 0 ms gives one pass.
    auto deadline = std::chrono::steady_clock::now() + ms;
    for (;;) {
        runPending();
        if (std::chrono::steady_clock::now() >= deadline) return;
        waitForWork(deadline);
    }
}

void MainQueue::run() {
    for (;;) {
        runPending();
        {
            std::lock_guard lock(mutex_);
            // Looked at after a pass, so functions posted before quit() still run. Resetting the
            // flag lets run() be called again.
            if (quit_) {
                quit_ = false;
                return;
            }
        }
        waitForWork(std::chrono::steady_clock::time_point::max());
    }
}

void MainQueue::quit() {
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
        ++changes_;
    }
    cv_.notify_all();
    wake();
}

std::optional<std::chrono::milliseconds> MainQueue::untilNextTimer() const {
    std::lock_guard lock(mutex_);
    if (timers_.empty()) return std::nullopt;
    // Rounded up, since 1.2 ms cut to 1 would wake the caller before the timer is due. An overdue
    // timer gives 0.
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(timers_.begin()->first.first - clock_());
    return std::max(wait, std::chrono::milliseconds{0});
}

void MainQueue::waitForWork(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    // Checked under the same lock the wait releases, so work posted since the last pass is not
    // slept through.
    if (!blocks_.empty() || quit_) return;
    auto wakeAt = deadline;
    if (!timers_.empty()) {
        // Timers are due on the injected clock; the wait itself is in real time.
        auto until = timers_.begin()->first.first - clock_();
        if (until <= std::chrono::steady_clock::duration::zero()) return;
        auto realNow = std::chrono::steady_clock::now();
        // The time left is compared before anything is added, which also works for run()'s
        // deadline of time_point::max().
        if (deadline - realNow > until) wakeAt = realNow + until;
    }
    // Counting changes also ends the wait for a new timer, which may be due before wakeAt.
    std::uint64_t seen = changes_;
    cv_.wait_until(lock, wakeAt, [&] { return changes_ != seen; });
}

void MainQueue::wake() {
    if (wakeFd_ < 0) return;
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

void MainQueue::clearWake() {
    if (wakeFd_ < 0) return;
    std::uint64_t count;
    // One read sets the count back to zero however many wakes came in; with nothing to read the
    // non-blocking descriptor returns at once.
    [[maybe_unused]] ssize_t n = ::read(wakeFd_, &count, sizeof count);
}

SerialQueue::SerialQueue(std::string name) : name_(std::move(name)) {
    thread_ = std::thread([this] { loop(); });
}

// Waits until everything already posted has run, so it must not be called from a function on this
// queue.
SerialQueue::~SerialQueue() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

bool SerialQueue::post(std::function<void()> fn) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return false;
        blocks_.push_back(std::move(fn));
    }
    cv_.notify_one();
    return true;
}

void SerialQueue::cancelPending() {
    // Declared before the lock, so the dropped functions are destroyed after the mutex is released
    // and their destructors may use the queue. A function already running is not affected.
    std::deque<std::function<void()>> dropped;
    std::lock_guard lock(mutex_);
    dropped.swap(blocks_);
}

void SerialQueue::loop() {
    // Linux allows 15 characters plus the terminator and refuses a longer name outright.
    if (!name_.empty()) pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
    for (;;) {
        std::function<void()> fn;
        {
            std::unique_lock lock(mutex_);
            cv_.wait(lock, [&] { return stopping_ || !blocks_.empty(); });
            if (blocks_.empty()) return;  // stopping, and everything posted has run
            fn = std::move(blocks_.front());
            blocks_.pop_front();
        }
        fn();
    }
}

}  // namespace rv
