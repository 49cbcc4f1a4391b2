/*
 * Checks the queues that carry work between threads. MainQueue collects blocks and timers from any
 * thread and runs them on whichever thread drains it, through runPending(), runFor() or run();
 * SerialQueue runs its blocks on a thread of its own. Timer tests mostly step a clock by hand, so
 * due times are exact and nothing sleeps, and just one uses real time. The remaining tests cover
 * what happens to waiting work when a queue, or the owner of a step, goes away.
 */
#include "Dispatch.h"

#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using rv::MainQueue;
using rv::SerialQueue;

namespace {

// A clock the test steps by hand.
struct SteppedClock {
    // Atomic, so the queue may read the time on one thread while the test sets it on another.
    std::atomic<std::int64_t> ms{0};
    // The returned function keeps a pointer to this object, so the clock must be declared before
    // the queue that uses it and so outlive it.
    rv::DispatchClock fn() {
        return [this] { return std::chrono::steady_clock::time_point{} + std::chrono::milliseconds(ms.load()); };
    }
};

// Polls with a timeout of 0, so it answers at once. It doesn't read from the descriptor, so asking
// leaves the signal as it was.
bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

TEST(MainQueue, RunsPostedBlocksInOrderOnlyWhenDrained) {
    MainQueue q;
    std::vector<int> seen;
    for (int i = 0; i < 5; ++i) q.post([&seen, i] { seen.push_back(i); });
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(q.runPending(), 5u);
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(MainQueue, BlockPostedWhileDrainingRunsOnTheNextPass) {
    MainQueue q;
    std::vector<std::string> seen;
    q.post([&] {
        seen.push_back("outer");
        q.post([&] { seen.push_back("inner"); });
    });
    // The inner block was posted during this pass and must wait for the next one, so each pass
    // counts 1. A block that keeps posting itself therefore can't trap a pass.
    EXPECT_EQ(q.runPending(), 1u);
    EXPECT_EQ(q.runPending(), 1u);
    EXPECT_EQ(seen, (std::vector<std::string>{"outer", "inner"}));
}

TEST(MainQueue, PostsFromManyThreadsRunOnTheDrainingThreadInPerThreadOrder) {
    MainQueue q;
    constexpr int kThreads = 4, kEach = 500;
    std::vector<std::vector<int>> seen(kThreads);
    std::atomic<int> ran{0};
    auto drainer = std::this_thread::get_id();
    bool otherThread = false;

    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                q.post([&, t, i] {
                    // No lock is needed, because blocks run one after another on the draining
                    // thread. Order is promised within each poster's own blocks, so each poster
                    // has its own list.
                    seen[t].push_back(i);
                    otherThread |= std::this_thread::get_id() != drainer;
                    // The block that brings the count to 4 x 500 = 2000 ends run(), whichever
                    // poster it came from.
                    if (++ran == kThreads * kEach) q.quit();
                });
            }
        });
    }
    q.run();  // returns on the last block's quit()
    for (auto& p : posters) p.join();

    EXPECT_FALSE(otherThread);
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(seen[t].size(), std::size_t(kEach));
        for (int i = 0; i < kEach; ++i) ASSERT_EQ(seen[t][i], i) << "thread " << t;
    }
}

TEST(MainQueue, WakeDescriptorSignalsPostedWork) {
    SteppedClock clock;
    MainQueue q(clock.fn());
    EXPECT_FALSE(readable(q.wakeFd()));
    std::thread([&] { q.post([] {}); }).join();
    EXPECT_TRUE(readable(q.wakeFd()));
    // Draining must also reset the descriptor, or a loop that sleeps on it would wake again at
    // once with nothing to do.
    q.runPending();
    EXPECT_FALSE(readable(q.wakeFd()));

    EXPECT_FALSE(q.untilNextTimer().has_value());
    q.after(250ms, [] {});
    // Adding a timer signals too, so a loop already asleep wakes and works out its new, shorter
    // wait.
    EXPECT_TRUE(readable(q.wakeFd()));
    EXPECT_EQ(q.untilNextTimer(), std::optional(250ms));
    clock.ms = 400;
    // The timer was due at 250 and the clock says 400. The wait is given as 0, not as -150, so it
    // can be used as a timeout directly.
    EXPECT_EQ(q.untilNextTimer(), std::optional(0ms));
}

TEST(MainQueue, TimersRunInDueOrderOnASteppedClock) {
    SteppedClock clock;
    MainQueue q(clock.fn());
    std::string seen;
    q.after(300ms, [&] { seen += "a"; });
    q.after(100ms, [&] { seen += "b"; });
    q.every(200ms, [&] { seen += "c"; });
    q.after(100ms, [&] { seen += "d"; });  // same due time as b: order of creation

    struct Step {
        int toMs;
        const char* total;
    };
    // At 300 the repeating timer, due at 200, runs before "a", due at 300, though "a" was created
    // first. The jump from 400 to 1000 passes the due times 600, 800 and 1000 but adds a single
    // "c", and the next run stays on the 200 ms grid at 1200.
    const Step steps[] = {
        {50, ""},
        {100, "bd"},
        {300, "bdca"},
        {399, "bdca"},
        {400, "bdcac"},
        {1000, "bdcacc"},  // missed periods are skipped, not run in a burst
        {1199, "bdcacc"},
        {1200, "bdcaccc"},
    };
    for (const Step& s : steps) {
        clock.ms = s.toMs;
        q.runPending();
        EXPECT_EQ(seen, s.total) << "at " << s.toMs << " ms";
    }
}

TEST(MainQueue, CancelledTimersDoNotRun) {
    SteppedClock clock;
    MainQueue q(clock.fn());
    int once = 0, repeating = 0, selfCancelling = 0;

    rv::TimerHandle h1 = q.after(100ms, [&] { ++once; });
    rv::TimerHandle h2 = q.every(100ms, [&] { ++repeating; });
    rv::TimerHandle h3;
    // The handle is declared before the timer exists, because the block refers to it in order to
    // cancel its own timer while running.
    h3 = q.every(100ms, [&] {
        ++selfCancelling;
        h3.cancel();
    });
    EXPECT_TRUE(h1.active());
    h1.cancel();
    EXPECT_FALSE(h1.active());

    clock.ms = 100;
    q.runPending();
    // Cancels through a copy of the handle and from another thread; the timer must stop all the
    // same.
    std::thread([h2]() mutable { h2.cancel(); }).join();
    for (int ms : {200, 300, 400}) {
        clock.ms = ms;
        q.runPending();
    }
    EXPECT_EQ(once, 0);
    // It ran once at 100, before the cancel, and not at 200, 300 or 400.
    EXPECT_EQ(repeating, 1);
    EXPECT_EQ(selfCancelling, 1);
    EXPECT_FALSE(h3.active());
}

TEST(MainQueue, OneShotTimerIsInactiveOnceItRan) {
    SteppedClock clock;
    MainQueue q(clock.fn());
    rv::TimerHandle h = q.after(10ms, [] {});
    clock.ms = 10;
    q.runPending();
    EXPECT_FALSE(h.active());
    EXPECT_FALSE(rv::TimerHandle().active());
}

TEST(MainQueue, RunForRunsTimersOnTheRealClock) {
    MainQueue q;
    bool fired = false;
    q.after(1ms, [&] { fired = true; });
    q.runFor(200ms);
    EXPECT_TRUE(fired);
}

TEST(MainQueue, RunReturnsOnQuitFromAnotherThread) {
    MainQueue q;
    std::atomic<bool> ran{false};
    std::thread other([&] {
        q.post([&] { ran = true; });
        q.quit();
    });
    // The other thread may have called quit() before run() starts here; run() must still return,
    // or the test would hang.
    q.run();
    other.join();
    q.runPending();  // the post may land after the quit
    EXPECT_TRUE(ran);
}

TEST(MainQueue, DestroyedQueueReleasesPendingBlocksWithoutRunningThem) {
    auto owner = std::make_shared<int>(7);
    bool ran = false;
    {
        MainQueue q;
        q.post([owner, &ran] { ran = true; });
        q.after(10ms, [owner, &ran] { ran = true; });
        // One reference is the local one, and the waiting block and the timer hold one each.
        EXPECT_EQ(owner.use_count(), 3);
    }
    EXPECT_FALSE(ran);
    // Back to the local one, so destroying the queue also destroyed what its blocks had captured.
    EXPECT_EQ(owner.use_count(), 1);
}

struct Controller {
    std::vector<std::string> steps;
};

TEST(WeakStep, StepForAGoneOwnerDoesNothing) {
    MainQueue q;
    auto alive = std::make_shared<Controller>();
    auto gone = std::make_shared<Controller>();
    std::weak_ptr<Controller> goneWatch = gone;

    std::thread loop([&] {
        // Engine thread: copies the values, keeps only a weak reference.
        std::string name = "guest";
        // The name is copied into the block because the local string is gone by the time the main
        // thread runs it.
        q.post(rv::weakStep(std::weak_ptr(alive), [name](Controller& c) { c.steps.push_back("joined " + name); }));
        q.post(rv::weakStep(std::weak_ptr(gone), [name](Controller& c) { c.steps.push_back("joined " + name); }));
    });
    loop.join();
    gone.reset();
    EXPECT_TRUE(goneWatch.expired()) << "the posted step must not keep its owner alive";
    // The step for the gone owner still counts as a block that ran; it just doesn't call its
    // function.
    EXPECT_EQ(q.runPending(), 2u);
    EXPECT_EQ(alive->steps, std::vector<std::string>{"joined guest"});
}

TEST(SerialQueue, RunsBlocksOneAtATimeInOrderOnItsOwnThread) {
    // Filled without a lock, which holds because blocks never overlap, and read after the queue's
    // destructor has joined its thread.
    std::vector<int> seen;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false}, onPoster{false};
    auto poster = std::this_thread::get_id();
    {
        SerialQueue q("rv-test");
        for (int i = 0; i < 1000; ++i) {
            ASSERT_TRUE(q.post([&, i] {
                // The counter goes above 1 only if a second block enters before the first has
                // left.
                if (++inside > 1) overlapped = true;
                if (std::this_thread::get_id() == poster) onPoster = true;
                seen.push_back(i);
                --inside;
            }));
        }
    }  // the destructor drains, then joins
    ASSERT_EQ(seen.size(), 1000u);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(seen[i], i);
    EXPECT_FALSE(overlapped);
    EXPECT_FALSE(onPoster);
}

TEST(SerialQueue, PostsFromManyThreadsNeverOverlap) {
    std::atomic<int> inside{0}, ran{0};
    std::atomic<bool> overlapped{false};
    {
        SerialQueue q;
        std::vector<std::thread> posters;
        for (int t = 0; t < 4; ++t) {
            posters.emplace_back([&] {
                for (int i = 0; i < 250; ++i) {
                    q.post([&] {
                        if (++inside > 1) overlapped = true;
                        ++ran;
                        --inside;
                    });
                }
            });
        }
        // The posters use the queue by reference, so they must end before the closing brace
        // destroys it.
        for (auto& p : posters) p.join();
    }
    EXPECT_EQ(ran, 1000);
    EXPECT_FALSE(overlapped);
}

// The first block is held at a gate so that exactly 50 blocks are waiting when the queue is
// destroyed. Without a cancel all 1 + 50 = 51 run; with one, the waiting 50 are dropped and the
// block already running still finishes, giving 1.
TEST(SerialQueue, DestructionWithPendingWork) {
    struct Case {
        const char* name;
        bool cancel;
        int expectRan;
    };
    for (Case c : {Case{"drains", false, 51}, Case{"cancels", true, 1}}) {
        SCOPED_TRACE(c.name);
        std::atomic<int> ran{0};
        std::promise<void> gate;
        std::shared_future<void> opened = gate.get_future().share();
        std::promise<void> started;
        auto q = std::make_unique<SerialQueue>();
        q->post([&, opened] {
            started.set_value();
            opened.wait();
            ++ran;
        });
        for (int i = 0; i < 50; ++i) q->post([&] { ++ran; });
        started.get_future().wait();  // the first block is running; 50 wait behind it
        if (c.cancel) q->cancelPending();
        // The gate must open before reset(), because the destructor waits for the running block
        // and would otherwise never return.
        gate.set_value();
        q.reset();
        EXPECT_EQ(ran, c.expectRan);
    }
}

}  // namespace
