// The relaunch waiter starts the program only once the old process has ended, however long
// its quit takes, and passes the program's path and arguments through unchanged.
#include "Relaunch.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

fs::path tempDir() {
    std::string t = (fs::temp_directory_path() / "rv_relaunch_XXXXXX").string();
    EXPECT_NE(::mkdtemp(t.data()), nullptr);
    return t;
}

bool waitFor(const fs::path& p, milliseconds limit) {
    auto end = steady_clock::now() + limit;
    while (steady_clock::now() < end) {
        if (fs::exists(p)) return true;
        std::this_thread::sleep_for(5ms);
    }
    return fs::exists(p);
}

TEST(Relaunch, TheNewProgramStartsOnlyAfterASlowQuitEnded) {
    const fs::path dir = tempDir();
    // The started program: cp of a file whose name has a space and a quote, which a shell
    // line would have mangled.
    const fs::path source = dir / "from \"here\" $HOME";
    const fs::path marker = dir / "started; rm -rf x";
    std::ofstream(source) << "1";

    // The "old app": a child that takes 600 ms to quit.
    pid_t old = ::fork();
    ASSERT_GE(old, 0);
    if (old == 0) {
        ::usleep(600000);
        ::_exit(0);
    }
    const auto begin = steady_clock::now();
    ASSERT_TRUE(rv::spawnRelaunch(RV_RELAUNCH_WAITER, old, "/bin/cp", {source.string(), marker.string()}));
    std::this_thread::sleep_for(400ms);
    EXPECT_FALSE(fs::exists(marker)) << "started while the old process still ran";
    int status = 0;
    ASSERT_EQ(::waitpid(old, &status, 0), old);
    const auto ended = steady_clock::now();
    ASSERT_TRUE(waitFor(marker, 5000ms)) << "never started";
    EXPECT_GE(ended - begin, 550ms);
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
