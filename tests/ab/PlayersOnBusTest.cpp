// The A/B step against two real players on the test run's private session bus and sound
// server: mpv with its MPRIS script, started as two programs of their own name so each is an
// app of its own. Skips without the bus, the sound server or mpv.
#include "ABControl.h"
#include "MprisPlayers.h"
#include "RefSource.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The players inherit this environment through posix_spawn, and with it the bus and sound server
// addresses that SetUp checks for.
extern char** environ;

namespace fs = std::filesystem;

namespace {

// The players are other programs answering over the bus in their own time; what they report
// is asked again until it holds (bounded), never assumed after a fixed pause.
bool waitFor(const std::function<bool()>& ok, int ms = 10000) {
    // The steady clock keeps the deadline right even if the system time is changed meanwhile.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (ok()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // One last check after the deadline, so that a condition which came true during the final 50
    // ms sleep still counts.
    return ok();
}

// Writes half a second of a 440 Hz mono tone: 24000 frames, 48000 bytes of samples. That is
// exactly 220 full cycles, so the end joins the start smoothly when the player loops it.
void writeTone(const fs::path& path) {
    const uint32_t rate = 48000, frames = rate / 2;
    std::ofstream f(path, std::ios::binary);
    auto u32 = [&f](uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&f](uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
    f.write("RIFF", 4);
    // The RIFF size leaves out the first 8 bytes of the file: 44 header bytes less 8 is 36, plus
    // 48000 bytes of samples gives 48036.
    u32(36 + frames * 2);
    f.write("WAVEfmt ", 8);
    // The format chunk is 16 bytes long: PCM, one channel, frames per second, bytes per second
    // (96000), bytes per frame, bits per sample. The order and widths are fixed by the WAV format.
    u32(16);
    u16(1);
    u16(1);
    u32(rate);
    u32(rate * 2);
    u16(2);
    u16(16);
    f.write("data", 4);
    u32(frames * 2);
    // The peak of 8000 is about a quarter of the 16-bit range. The value becomes a signed sample
    // first, so its negative half keeps the right bit pattern when written as unsigned.
    for (uint32_t i = 0; i < frames; ++i) u16(uint16_t(int16_t(8000 * std::sin(2 * M_PI * 440 * i / rate))));
}

// Owns one child process. A pid of 0 means none is running, and the destructor ends whatever is
// left, so a failed assertion leaves no player behind. Call stop() before a second start(), which
// overwrites the pid.
struct Player {
    pid_t pid = 0;
    // The tone lasts only half a second, so --loop keeps the player in "Playing" until it is told
    // otherwise. A failed ASSERT here returns from start() only, not from the caller.
    void start(const fs::path& program, const fs::path& tone) {
        std::vector<std::string> args = {program.string(), "--no-video", "--ao=pulse", "--loop", "--no-terminal",
                                         "--really-quiet", tone.string()};
        std::vector<char*> argv;
        // The pointers lead into the strings of args, which must stay unchanged until posix_spawn
        // returns. The closing nullptr marks the end of the list.
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
    }
    // Waits until the process is really gone, so no zombie keeps the old pid in the process list.
    // The guard makes a second call harmless, and it matters: kill with pid 0 would signal the
    // whole process group of the test.
    void stop() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
        pid = 0;
    }
    ~Player() { stop(); }
};

class PlayersOnBus : public ::testing::Test {
protected:
    // A skip returns from here before anything is created, and the test body does not run.
    // TearDown still does.
    void SetUp() override {
        if (!std::getenv("DBUS_SESSION_BUS_ADDRESS") || !std::getenv("PULSE_SERVER") || !fs::exists("/usr/bin/mpv") ||
            !fs::exists("/etc/mpv/scripts/mpris.so"))
            GTEST_SKIP() << "needs the test run's session bus and sound server, and mpv with mpv-mpris";
        // The test's own pid in the name keeps runs at the same time out of each other's
        // directory.
        dir_ = fs::temp_directory_path() / ("rv-ab-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        tone_ = dir_ / "tone.wav";
        writeTone(tone_);
        // Programs of their own name: the app identity is the program's file name.
        for (const char* name : {"rvplayera", "rvplayerb"}) fs::copy_file("/usr/bin/mpv", dir_ / name);
        a_.start(dir_ / "rvplayera", tone_);
        b_.start(dir_ / "rvplayerb", tone_);
    }
    // The players end before their programs and tone are deleted. After a skip dir_ is empty, and
    // remove_all is not called.
    void TearDown() override {
        a_.stop();
        b_.stop();
        if (!dir_.empty()) fs::remove_all(dir_);
    }
    fs::path dir_, tone_;
    Player a_, b_;
};

// Plays the app around ABControl: the test sets side, calls tick, and reads the result from the
// real players over the bus. Sound capture and settings are simple lambdas over local variables,
// while process lookup and player control are real.
TEST_F(PlayersOnBus, SwitchPausesTheSideLeftAndWatchdogFollowsARestart) {
    int argc = 1;
    char name[] = "ab_players_test";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);

    std::vector<std::string> log;
    // The same log function goes to the players and to the control, so the lock lets lines arrive
    // from more than one thread.
    std::mutex logMutex;
    auto logLine = [&](const std::string& line) {
        std::lock_guard lock(logMutex);
        log.push_back(line);
    };
    rv::MprisPlayers players(RefSource::soundClientPids, logLine);
    // An ASSERT, because no later check means anything unless both players are there and playing.
    ASSERT_TRUE(waitFor([&] {
        return players.playbackStatus("rvplayera") == "Playing" && players.playbackStatus("rvplayerb") == "Playing";
    })) << "players did not appear on the bus";

    // Side 0 is A (rvplayera), side 1 is B (rvplayerb).
    int32_t side = 0;
    bool hold = false, running = false;
    int64_t now = 1000;
    ABControl::Ports p;
    p.abFlags = [] { return 2; };
    p.requestedSide = [&] { return side; };
    // Stores the new side and returns the one before it, as exchangeHold does for the hold.
    p.exchangeSide = [&](int32_t s) { return std::exchange(side, s); };
    p.signedIn = [] { return true; };
    p.exchangeHold = [&](bool h) { return std::exchange(hold, h); };
    p.flipMaySwitch = [] { return true; };
    p.setRefName = [](const std::string&) {};
    p.sessionRate = [] { return 48000.0; };
    p.pluginPresent = [] { return false; };
    p.aSource = [] { return std::string("app:rvplayera"); };
    p.aHearLocally = [] { return true; };
    p.setALocalMute = [](bool) {};
    p.moveAToPlugin = [] {};
    // No sound is captured: starting sets the flag and, by the value of the assignment, reports
    // success.
    p.refStart = [&](const std::string&, double) { return running = true; };
    p.refStop = [&] { running = false; };
    p.refRunning = [&] { return running; };
    p.refTapOut = [] { return std::string("studio"); };
    p.refOutRate = [] { return 48000.0; };
    p.refSoundMark = [] { return int64_t(0); };
    p.setRefMonitor = [](float) {};
    // The real lookup, so the control finds the spawned processes and notices when one goes away.
    p.firstInstance = RefSource::firstInstance;
    p.defaultOutput = [] { return std::string("studio"); };
    p.appName = [](const std::string& r) { return ABControl::appOf(r); };
    p.isDaw = [](const std::string&) { return false; };
    p.hasPlayer = [&](const std::string& id) { return players.hasPlayer(id); };
    p.control = [&](const std::string& id, bool play) { players.control(id, play); };
    // Returns the fallback it is given, as if no setting had ever been saved.
    p.readBool = [](const std::string&, bool f) { return f; };
    p.saveBool = [](const std::string&, bool) {};
    p.saveString = [](const std::string&, const std::string&) {};
    p.refAlwaysLocal = [] { return false; };
    p.setRefAlwaysLocal = [](bool) {};
    p.testInstance = true;
    // The control reads this counter instead of a clock, so seconds of its time pass in an
    // instant.
    p.steadyMs = [&] { return now; };
    p.log = logLine;
    // The lambdas hold references to the locals above, which are declared first and so outlive ab.
    ABControl ab(std::move(p));
    // Moves the clock on by 20 ms before each step: tick(100) is 2 s, tick(500) is 10 s.
    auto tick = [&](int n) {
        for (int i = 0; i < n; ++i) {
            now += 20;
            ab.abTick();
        }
    };

    ab.setRefApp("app:rvplayerb");
    EXPECT_EQ(ab.refPid(), b_.pid);
    // hasPlayer is asked straight after drain() without waitFor, so the test relies on the refresh
    // being complete by then.
    players.refresh({"rvplayera", "rvplayerb"});
    players.drain();
    ASSERT_TRUE(players.hasPlayer("rvplayera"));
    ASSERT_TRUE(players.hasPlayer("rvplayerb"));

    side = 1;
    // One step is enough to carry out the switch. The players answer in real time, hence the
    // waitFor for the pause.
    tick(1);
    EXPECT_TRUE(hold);  // listeners wait for the player to start
    EXPECT_TRUE(waitFor([&] { return players.playbackStatus("rvplayera") == "Paused"; }));
    EXPECT_EQ(players.playbackStatus("rvplayerb"), "Playing");
    // Asking for B again (a listener's repeated "ab") never pauses B.
    side = 0;
    side = 1;
    tick(10);
    players.control("rvplayerb", true);  // a second Play is still Play
    players.drain();
    EXPECT_EQ(players.playbackStatus("rvplayerb"), "Playing");
    EXPECT_EQ(players.playbackStatus("rvplayera"), "Paused");

    side = 0;
    tick(1);
    EXPECT_TRUE(waitFor([&] { return players.playbackStatus("rvplayerb") == "Paused"; }));
    EXPECT_EQ(players.playbackStatus("rvplayera"), "Playing");

    // B's player is killed and started again: the watchdog notices within 2 s of each.
    b_.stop();
    tick(100);
    b_.start(dir_ / "rvplayerb", tone_);
    // The ticks take almost no real time but a program start does, so the new process must be
    // visible before the clock moves on.
    ASSERT_TRUE(waitFor([&] { return RefSource::firstInstance("rvplayerb") == b_.pid; }));
    tick(100);
    // The new pid was picked up by the ticks alone; setRefApp was not called again.
    EXPECT_EQ(ab.refPid(), b_.pid);
    EXPECT_TRUE(running);
    {
        // The lock lives in its own block because later ticks may log, and logLine taking the same
        // mutex on this thread would deadlock.
        std::lock_guard lock(logMutex);
        EXPECT_NE(std::find(log.begin(), log.end(), "reference: the app closed; waiting for it"), log.end());
        EXPECT_NE(std::find(log.begin(), log.end(), "reference: rvplayerb connected (starting)"), log.end());
    }
    // The restarted player answers again.
    ASSERT_TRUE(waitFor([&] { return !players.playbackStatus("rvplayerb").empty(); }));
    players.refresh({"rvplayerb"});
    side = 1;
    tick(1);
    EXPECT_TRUE(waitFor([&] { return players.playbackStatus("rvplayera") == "Paused"; }));
    EXPECT_EQ(players.playbackStatus("rvplayerb"), "Playing");
    // A stable stretch (10 s on the step's clock) logs no restart.
    const size_t lines = log.size();
    tick(500);
    // Taken only after the ticks, for the same reason, and released before ab and players are
    // destroyed.
    std::lock_guard lock(logMutex);
    EXPECT_EQ(log.size(), lines);
}

// The refused names cover an empty or missing last part, an empty part between dots, a leading
// digit, forbidden characters, a unique connection name and a foreign service.
TEST(MprisNames, OnlyWellFormedPlayerNamesAreCalled) {
    struct Case {
        const char* name;
        bool ok;
    } cases[] = {
        {"org.mpris.MediaPlayer2.mpv", true},
        {"org.mpris.MediaPlayer2.mpv.instance1234", true},
        {"org.mpris.MediaPlayer2.vlc-2_x", true},
        {"org.mpris.MediaPlayer2.", false},
        {"org.mpris.MediaPlayer2", false},
        {"org.mpris.MediaPlayer2..x", false},
        {"org.mpris.MediaPlayer2.1abc", false},
        {"org.mpris.MediaPlayer2.a b", false},
        {"org.mpris.MediaPlayer2.a;rm", false},
        {":1.42", false},
        {"org.freedesktop.DBus", false},
    };
    for (const Case& c : cases) EXPECT_EQ(rv::MprisPlayers::validBusName(c.name), c.ok) << c.name;
    // The prefix has 23 characters, so this name has 263, more than the 255 D-Bus allows.
    EXPECT_FALSE(rv::MprisPlayers::validBusName("org.mpris.MediaPlayer2." + std::string(240, 'a')));
}

// Each player is given as bus name, process id, program and desktop entry.
TEST(MprisMatch, ProcessThenProgramThenDesktopEntry) {
    const std::vector<rv::MprisPlayers::Player> players = {
        {"org.mpris.MediaPlayer2.mpv", 10, "mpv", "mpv"},
        {"org.mpris.MediaPlayer2.mpv.instance20", 20, "mpv", "mpv"},
        {"org.mpris.MediaPlayer2.vlc", 30, "vlc", "vlc"},
        {"org.mpris.MediaPlayer2.spotify", 40, "", "spotify"},
    };
    // Both mpv entries fit by program; the process id picks the second. Without ids the first one
    // in the list wins.
    EXPECT_EQ(rv::MprisPlayers::match(players, "mpv", {20}), "org.mpris.MediaPlayer2.mpv.instance20");
    EXPECT_EQ(rv::MprisPlayers::match(players, "mpv", {}), "org.mpris.MediaPlayer2.mpv");
    // No player has process 99, so the search falls back to the program name.
    EXPECT_EQ(rv::MprisPlayers::match(players, "vlc", {99}), "org.mpris.MediaPlayer2.vlc");
    // This player has no program name, so its desktop entry decides, without regard to case.
    EXPECT_EQ(rv::MprisPlayers::match(players, "Spotify", {}), "org.mpris.MediaPlayer2.spotify");
    EXPECT_EQ(rv::MprisPlayers::match(players, "rhythmbox", {}), "");
    // An empty app id finds nothing, even though process 10 is in the list.
    EXPECT_EQ(rv::MprisPlayers::match(players, "", {10}), "");
}

}  // namespace
