// The HTTPS worker on its own (no Qt, so the thread sanitizer build runs it too): requests
// from several threads at once, each completed once on the thread that drains the main queue,
// and every descriptor it opens closed on exec.
#include "HttpClient.h"
#include "StandIn.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>

#include <set>
#include <thread>

namespace {

std::set<int> descriptors() {
    std::set<int> fds;
    DIR* d = opendir("/proc/self/fd");
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.' && std::atoi(e->d_name) != dirfd(d)) fds.insert(std::atoi(e->d_name));
    closedir(d);
    return fds;
}

TEST(HttpClient, RequestsFromManyThreadsCompleteOnceOnTheMainThread) {
    rvtest::StandIn standIn;
    const auto main = std::this_thread::get_id();
    std::vector<int> calls(40, 0);
    std::vector<long> status(40, 0);
    int offMain = 0;
    {
        rv::HttpClient http;
        std::vector<std::thread> senders;
        for (int t = 0; t < 4; ++t)
            senders.emplace_back([&, t] {
                for (int i = t * 10; i < t * 10 + 10; ++i) {
                    rv::HttpRequest r;
                    r.url = standIn.url;
                    r.body = "action=link_start";
                    http.send(r, [&, i](rv::HttpResponse resp) {
                        ++calls[i];
                        status[i] = resp.transportOk ? resp.status : -1;
                        if (std::this_thread::get_id() != main) ++offMain;
                    });
                }
            });
        for (auto& s : senders) s.join();
        ASSERT_TRUE(rvtest::runUntil([&] {
            for (int c : calls) if (c == 0) return false;
            return true;
        }));
    }
    rv::MainQueue::main().runPending();
    for (int i = 0; i < 40; ++i) {
        EXPECT_EQ(calls[i], 1) << i;
        EXPECT_EQ(status[i], 200) << i;
    }
    EXPECT_EQ(offMain, 0);
}

TEST(HttpClient, EveryDescriptorItOpensIsClosedOnExec) {
    rvtest::StandIn standIn;
    ASSERT_EQ(standIn.command("mode hang"), "ok");
    const std::set<int> before = descriptors();
    rv::HttpClient http;
    bool done = false;
    rv::HttpRequest r;
    r.url = standIn.url;
    http.send(r, [&](rv::HttpResponse) { done = true; });
    ASSERT_TRUE(rvtest::runUntil([&] { return standIn.calls().size() == 1; }));  // connection open now
    int fresh = 0;
    for (int fd : descriptors()) {
        if (before.count(fd)) continue;
        ++fresh;
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd;
    }
    EXPECT_GE(fresh, 2);  // at least the wake-up pair and the connection
    EXPECT_FALSE(done);
}

}  // namespace
