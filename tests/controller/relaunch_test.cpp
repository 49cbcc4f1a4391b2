// The relaunch waiter starts the program only once the old process has ended, however long
// its quit takes, and passes the program's path and arguments through unchanged.
#include "Relaunch.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

fs::path tempDir() {
    std::string t = (fs::temp_directory_path() / "rv_relaunch_XXXXXX").string();
    EXPECT_NE(::mkdtemp(t.data()), nullptr);
    return t;
}

bool waitUntil(const std::function<bool()>& ok, milliseconds limit) {
    auto end = steady_clock::now() + limit;
    while (steady_clock::now() < end) {
        if (ok()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return ok();
}

bool waitFor(const fs::path& p, milliseconds limit) {
    return waitUntil([&] { return fs::exists(p); }, limit);
}

std::vector<std::string> cmdline(const fs::path& proc) {
    std::ifstream f(proc / "cmdline", std::ios::binary);
    std::vector<std::string> args;
    std::string arg;
    while (std::getline(f, arg, '\0')) args.push_back(arg);
    return args;
}

// True once the waiter started for `old` holds a descriptor of that process: from then on it
// sits in its wait for the process to end.
bool waiterIsWaitingOn(pid_t old) {
    std::error_code ec;
    for (const auto& proc : fs::directory_iterator("/proc", ec)) {
        const auto args = cmdline(proc.path());
        if (args.size() < 2 || args[0] != RV_RELAUNCH_WAITER || args[1] != std::to_string(old)) continue;
        for (const auto& fd : fs::directory_iterator(proc.path() / "fd", ec)) {
            if (fs::read_symlink(fd.path(), ec).string() == "anon_inode:[pidfd]") return true;
        }
    }
    return false;
}

TEST(Relaunch, TheNewProgramStartsOnlyAfterASlowQuitEnded) {
    const fs::path dir = tempDir();
    // The started program: cp of a file whose name has a space and a quote, which a shell
    // line would have mangled.
    const fs::path source = dir / "from \"here\" $HOME";
    const fs::path marker = dir / "started; rm -rf x";
    std::ofstream(source) << "1";

    // The "old app": a child that quits only when the test closes its pipe.
    int quit[2];
    ASSERT_EQ(::pipe2(quit, O_CLOEXEC), 0);
    pid_t old = ::fork();
    ASSERT_GE(old, 0);
    if (old == 0) {
        ::close(quit[1]);
        char c;
        while (::read(quit[0], &c, 1) < 0 && errno == EINTR) {
        }
        ::_exit(0);
    }
    ::close(quit[0]);
    ASSERT_TRUE(rv::spawnRelaunch(RV_RELAUNCH_WAITER, old, "/bin/cp", {source.string(), marker.string()}));
    ASSERT_TRUE(waitUntil([&] { return waiterIsWaitingOn(old); }, 5000ms)) << "the waiter never waited";
    EXPECT_FALSE(fs::exists(marker)) << "started while the old process still ran";
    ::close(quit[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(old, &status, 0), old);
    ASSERT_TRUE(waitFor(marker, 5000ms)) << "never started";
    fs::remove_all(dir);
}

TEST(Relaunch, AProcessAlreadyGoneStartsTheProgramAtOnce) {
    const fs::path dir = tempDir();
    const fs::path marker = dir / "started";
    pid_t gone = ::fork();
    ASSERT_GE(gone, 0);
    if (gone == 0) ::_exit(0);
    int status = 0;
    ASSERT_EQ(::waitpid(gone, &status, 0), gone);
    ASSERT_TRUE(rv::spawnRelaunch(RV_RELAUNCH_WAITER, gone, "/usr/bin/touch", {marker.string()}));
    EXPECT_TRUE(waitFor(marker, 5000ms));
    fs::remove_all(dir);
}

TEST(Relaunch, TheWaiterGivesUpWhenTheOldProcessOutlivesItsWait) {
    const fs::path dir = tempDir();
    const std::string marker = (dir / "started").string();
    std::string pid = std::to_string(::getpid());
    std::string prog = "/usr/bin/touch";
    char* argv[] = {const_cast<char*>("rv_relaunch"), pid.data(), prog.data(), const_cast<char*>(marker.c_str()), nullptr};
    EXPECT_EQ(rv::relaunchWaiterMain(4, argv, 100), 1);
    EXPECT_FALSE(fs::exists(marker));
    char* bad[] = {const_cast<char*>("rv_relaunch"), const_cast<char*>("12x"), prog.data(), nullptr};
    EXPECT_EQ(rv::relaunchWaiterMain(3, bad, 100), 2);
    fs::remove_all(dir);
}

}  // namespace
