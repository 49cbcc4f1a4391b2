// The Qt loop drives the app's main queue: blocks posted from other threads run on the Qt
// main thread in order, and the queue's timers fire on time without anything else waking
// the loop.
#include "QtMainQueue.h"

#include <QCoreApplication>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

using namespace std::chrono;

TEST(QtMainQueue, RunsPostedBlocksAndTimersOnTheQtThread) {
    int argc = 1;
    char name[] = "qtmainqueue_test";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    rv::MainQueue queue;
    rv::QtMainQueue driver(queue);

    const auto qtThread = std::this_thread::get_id();
    std::vector<int> order;
    bool allOnQt = true;
    std::thread poster([&] {
        for (int i = 0; i < 100; ++i) {
            queue.post([&, i] {
                order.push_back(i);
                allOnQt = allOnQt && std::this_thread::get_id() == qtThread;
            });
        }
    });
    poster.join();

    // A timer added from another thread while the loop sleeps with no timer armed.
    const auto start = steady_clock::now();
    steady_clock::time_point fired{};
    int ticks = 0;
    std::thread([&] {
        queue.after(milliseconds(150), [&] { fired = steady_clock::now(); });
        queue.every(milliseconds(20), [&] { ++ticks; });
    }).join();
    QTimer::singleShot(400, &app, [&] { app.quit(); });
    QTimer::singleShot(5000, &app, [&] { app.exit(1); });
    ASSERT_EQ(app.exec(), 0);

    ASSERT_EQ(order.size(), 100u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
    EXPECT_TRUE(allOnQt);
    ASSERT_NE(fired, steady_clock::time_point{});
    EXPECT_GE(fired - start, milliseconds(150));
    // About 20 ticks in 400 ms (fewer on a busy machine); a loop that only woke for posts
    // would give none.
    EXPECT_GE(ticks, 3);
}
