// The A/B rules against fakes: which player is paused and played on each switch, when the
// hold ends, and why the reference watchdog restarts the capture.
#include "ABControl.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

// Plain variables standing in for the server, source A, the capture of B and the players. Tests
// set them to stage a situation and read them back to see what ABControl did; the ports from
// make() are the only link between the two.
struct Rig {
    // Server.
    int32_t flags = 2;  // a reference is connected
    int32_t side = 0;
    bool signedIn = true;
    bool hold = false;
    bool maySwitch = true;
    std::string refName;
    double rate = 48000;
    bool plugin = false;
    // A source.
    std::string a;
    bool aHear = true;
    int aMuteCalls = 0;
    bool aMuted = false;
    int moved = 0;
    // B capture.
    bool running = false;
    bool startOk = true;
    int starts = 0;
    std::string tapOut = "studio";
    double outRate = 48000;
    // Compared across a switch: a changed value means the reference has made sound since.
    int64_t mark = 0;
    // -1 until the control sets a gain, so 0 and 1 in the checks show that it was really set.
    float monitor = -1;
    // Apps.
    std::map<std::string, int> pids;
    std::string output = "studio";
    std::set<std::string> players;
    std::vector<std::string> calls;  // "play:x" / "pause:x"
    std::map<std::string, bool> defaults;
    bool alwaysLocal = false;
    int64_t now = 1000;
    std::vector<std::string> log;

    // The ports capture `this`, so the Rig must outlive the control and stay where it is. The
    // tests declare it first, which destroys it last.
    ABControl make(bool test = false) {
        ABControl::Ports p;
        // Bit 2 says a reference is connected, bit 1 that listeners really hear B. With side 1 and
        // flags 2 the result is 3, but it stays 2 during a hold or when signed out.
        p.abFlags = [this] { return flags | (side == 1 && (flags & 2) && signedIn && !hold ? 1 : 0); };
        p.requestedSide = [this] { return side; };
        p.exchangeSide = [this](int32_t s) { return std::exchange(side, s); };
        p.signedIn = [this] { return signedIn; };
        p.exchangeHold = [this](bool h) { return std::exchange(hold, h); };
        // Returns the value from before the flip, as std::exchange does.
        p.flipMaySwitch = [this] { return std::exchange(maySwitch, !maySwitch); };
        p.setRefName = [this](const std::string& n) { refName = n; };
        p.sessionRate = [this] { return rate; };
        p.pluginPresent = [this] { return plugin; };
        p.aSource = [this] { return a; };
        p.aHearLocally = [this] { return aHear; };
        p.setALocalMute = [this](bool m) {
            ++aMuteCalls;
            aMuted = m;
        };
        p.moveAToPlugin = [this] {
            ++moved;
            a.clear();
        };
        // Takes over the current output and the requested rate, as a real capture would, so after
        // a restart the watchdog finds nothing left to correct.
        p.refStart = [this](const std::string&, double r) {
            ++starts;
            running = startOk;
            outRate = r;
            tapOut = output;
            return startOk;
        };
        p.refStop = [this] { running = false; };
        p.refRunning = [this] { return running; };
        p.refTapOut = [this] { return tapOut; };
        p.refOutRate = [this] { return outRate; };
        p.refSoundMark = [this] { return mark; };
        p.setRefMonitor = [this](float g) { monitor = g; };
        // 0 means the app is not running; asking count first keeps the lookup from adding an
        // entry.
        p.firstInstance = [this](const std::string& id) { return pids.count(id) ? pids[id] : 0; };
        p.defaultOutput = [this] { return output; };
        p.appName = [](const std::string& r) { return ABControl::appOf(r); };
        p.isDaw = [](const std::string& id) { return id.rfind("reaper", 0) == 0; };
        p.hasPlayer = [this](const std::string& id) { return players.count(id) != 0; };
        p.control = [this](const std::string& id, bool play) { calls.push_back((play ? "play:" : "pause:") + id); };
        p.readBool = [this](const std::string& k, bool f) { return defaults.count(k) ? defaults[k] : f; };
        p.saveBool = [this](const std::string& k, bool v) { defaults[k] = v; };
        // Records only that the key was saved, not its text; the toggle test merely counts the
        // key.
        p.saveString = [this](const std::string& k, const std::string&) { defaults[k] = true; };
        p.refAlwaysLocal = [this] { return alwaysLocal; };
        p.setRefAlwaysLocal = [this](bool on) { alwaysLocal = on; };
        p.testInstance = test;
        p.steadyMs = [this] { return now; };
        p.log = [this](const std::string& line) { log.push_back(line); };
        return ABControl(std::move(p));
    }
    // One step is 20 ms on the fake clock, so 50 steps make a second and no test has to wait.
    void tick(ABControl& ab, int n = 1) {
        for (int i = 0; i < n; ++i) {
            now += 20;
            ab.abTick();
        }
    }
};

// One row of the switch table: the situation, the exact player calls expected on the way to B and
// back to A, whether a hold begins, and the log line. A null lineB leaves the log unchecked.
struct SwitchCase {
    const char* name;
    bool pauseOther;
    bool plugin;
    std::string a;
    std::string ref;
    bool signedIn;
    std::vector<std::string> toB;
    std::vector<std::string> toA;
    bool holds;
    const char* lineB;
};

TEST(ABSwitch, PlaysAndPausesTheRightSide) {
    const char* paused = "A/B: B (the other side's app paused, the DAW keeps running)";
    const char* off = "A/B: switched to B (Pause the Other Side is off: nothing paused)";
    // The rows differ from the first in one respect or so. A hold is expected only where B's
    // player is actually started; for a DAW, an app without a player or the test tone, only A's
    // app is driven.
    const std::vector<SwitchCase> cases = {
        {"app A, player B", true, false, "app:vlc", "app:mpv", true, {"pause:vlc", "play:mpv"}, {"pause:mpv", "play:vlc"}, true, paused},
        {"plug-in connected", true, true, "app:vlc", "app:mpv", true, {"play:mpv"}, {"pause:mpv"}, true, paused},
        {"pause off", false, false, "app:vlc", "app:mpv", true, {}, {}, false, off},
        {"A is the plug-in", true, false, "", "app:mpv", true, {"play:mpv"}, {"pause:mpv"}, true, paused},
        {"device A", true, false, "pulse_in\t1", "app:mpv", true, {"play:mpv"}, {"pause:mpv"}, true, paused},
        {"B is a DAW", true, false, "app:vlc", "app:reaper", true, {"pause:vlc"}, {"play:vlc"}, false, paused},
        {"B has no player", true, false, "app:vlc", "app:noplayer", true, {"pause:vlc"}, {"play:vlc"}, false, paused},
        {"test tone B", true, false, "app:vlc", "fake", true, {"pause:vlc"}, {"play:vlc"}, false, paused},
        {"signed out", true, false, "app:vlc", "app:mpv", false, {}, {}, false, nullptr},
    };
    for (const SwitchCase& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        r.players = {"vlc", "mpv"};
        r.defaults["ABPauseOther"] = c.pauseOther;
        r.plugin = c.plugin;
        r.a = c.a;
        r.signedIn = c.signedIn;
        ABControl ab = r.make();
        ab.setRefApp(c.ref);
        // Steps without a switch must not touch the players, even though both apps are known by
        // now.
        r.tick(ab, 3);
        EXPECT_TRUE(r.calls.empty());
        r.side = 1;
        r.tick(ab);
        EXPECT_EQ(r.calls, c.toB);
        EXPECT_EQ(ab.holding(), c.holds);
        EXPECT_EQ(r.hold, c.holds);
        if (c.lineB) {
            ASSERT_FALSE(r.log.empty());
            EXPECT_EQ(r.log.back(), c.lineB);
        }
        // Staying on B (a listener asking for B again) drives nothing: B is never paused.
        r.tick(ab, 20);
        EXPECT_EQ(r.calls, c.toB);
        r.calls.clear();
        r.side = 0;
        r.tick(ab);
        // 21 steps on B are well under two seconds and no sound was reported, so a hold is still
        // running here and it is the switch back that ends it.
        EXPECT_EQ(r.calls, c.toA);
        EXPECT_FALSE(r.hold);
    }
}

// Three round trips ask for the same app without a player, yet the notice must appear once and not
// on each switch.
TEST(ABSwitch, AppWithoutPlayerIsLoggedOnce) {
    Rig r;
    r.players = {"vlc"};
    r.a = "app:vlc";
    ABControl ab = r.make();
    ab.setRefApp("app:noplayer");
    for (int i = 0; i < 3; ++i) {
        r.side = 1;
        r.tick(ab);
        r.side = 0;
        r.tick(ab);
    }
    int lines = 0;
    for (const std::string& l : r.log) lines += l == "A/B: noplayer has no MPRIS player; it is not paused or played";
    EXPECT_EQ(lines, 1);
}

// The local mute of A follows the side: off on A, on with B, and off again after the return, so
// the producer does not hear both at once.
TEST(ABSwitch, CapturedAppIsMutedHereWhileBIsOn) {
    Rig r;
    r.players = {"mpv"};
    r.a = "app:vlc";
    r.aHear = true;
    ABControl ab = r.make();
    ab.setRefApp("app:mpv");
    r.tick(ab);
    EXPECT_FALSE(r.aMuted);
    r.side = 1;
    r.tick(ab);
    EXPECT_TRUE(r.aMuted);
    r.side = 0;
    r.tick(ab);
    EXPECT_FALSE(r.aMuted);
}

// Times are counted from the step that made the switch. Sound arriving before step 5 ends the hold
// at 5 * 20 = 100 ms. With a silent player it still stands at 2000 ms and ends one step later, at
// 2020.
TEST(ABHold, EndsAtFirstSoundTwoSecondsOrBackToA) {
    struct Case {
        const char* name;
        int soundAfterTicks;  // -1: never
        bool backToA;
        int64_t expectEndMs;  // since the switch; -1: at the switch back
    };
    const std::vector<Case> cases = {
        {"first sound", 5, false, 100},
        {"silent player", -1, false, 2020},
        {"back to A", -1, true, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        r.players = {"mpv"};
        ABControl ab = r.make();
        ab.setRefApp("app:mpv");
        r.mark = 777;  // sound from before the switch does not end the hold
        r.tick(ab, 2);
        r.side = 1;
        r.tick(ab);
        const int64_t at = r.now;
        ASSERT_TRUE(r.hold);
        EXPECT_EQ(r.monitor, 0.0f);  // the producer follows A while listeners are held
        int64_t ended = 0;
        // The 200 steps cover four seconds, so a hold that did not end would leave `ended` at 0
        // and fail the check instead of looping on.
        for (int i = 1; i <= 200 && ended == 0; ++i) {
            if (i == c.soundAfterTicks) r.mark = 778;
            if (c.backToA && i == 10) r.side = 0;
            r.tick(ab);
            if (!r.hold) ended = r.now - at;
        }
        if (c.expectEndMs < 0) {
            // Side A is asked for before step 10, which makes 10 * 20 = 200 ms.
            EXPECT_EQ(ended, 200);
        } else {
            EXPECT_EQ(ended, c.expectEndMs);
            EXPECT_EQ(r.monitor, 1.0f);
        }
    }
}

// On side A the reference is silent here at first; after the toggle its gain is 1 although the
// side has not changed.
TEST(ABMonitor, AlwaysLocalKeepsTheReferenceAudible) {
    Rig r;
    ABControl ab = r.make();
    ab.setRefApp("fake");
    r.tick(ab);
    EXPECT_EQ(r.monitor, 0.0f);
    EXPECT_TRUE(ab.toggleRefLocal());
    EXPECT_TRUE(r.defaults.at("RefAlwaysLocal"));
    r.tick(ab);
    EXPECT_EQ(r.monitor, 1.0f);
}

// Each row changes one thing after a good start and names the log line and the number of restarts
// it must cause. The 48000.4 row shows that a small difference in rate is tolerated.
TEST(ABWatchdog, RestartsTheCaptureWithItsReason) {
    struct Case {
        const char* name;
        std::function<void(Rig&)> change;
        const char* line;  // nullptr: nothing happens
        int starts;
    };
    const std::vector<Case> cases = {
        {"stable", [](Rig&) {}, nullptr, 0},
        {"capture not running", [](Rig& r) { r.running = false; }, "reference: mpv connected (starting)", 1},
        {"player restarted", [](Rig& r) { r.pids["mpv"] = 4321; }, "reference: mpv connected (the app restarted)", 1},
        {"output changed", [](Rig& r) { r.output = "headphones"; },
         "reference: mpv connected (the Mac's sound output changed)", 1},
        {"rate changed", [](Rig& r) { r.rate = 44100; }, "reference: mpv connected (the session's sample rate changed)", 1},
        {"rate within half a hertz", [](Rig& r) { r.outRate = 48000.4; }, nullptr, 0},
        {"cannot start", [](Rig& r) {
             r.running = false;
             r.startOk = false;
         }, "reference: mpv could not connect (starting)", 1},
        {"player closed", [](Rig& r) { r.pids.clear(); }, "reference: the app closed; waiting for it", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Rig r;
        r.pids["mpv"] = 1234;
        ABControl ab = r.make();
        ab.setRefApp("app:mpv");
        // setRefApp starts the capture itself. That start and its log line are cleared below, so
        // that only the watchdog's work is counted.
        ASSERT_EQ(r.starts, 1);
        EXPECT_EQ(ab.refPid(), 1234);
        r.log.clear();
        r.starts = 0;
        c.change(r);
        // The watchdog looks at every 100th step, so 99 steps after the change nothing may have
        // happened yet.
        r.tick(ab, 99);
        EXPECT_TRUE(r.log.empty());
        r.tick(ab);  // the 100th step, two seconds in
        if (c.line) {
            ASSERT_EQ(r.log.size(), 1u);
            EXPECT_EQ(r.log[0], c.line);
        } else {
            EXPECT_TRUE(r.log.empty());
        }
        EXPECT_EQ(r.starts, c.starts);
        // Ten stable seconds afterwards log nothing more.
        if (r.startOk) {
            // The row with the failing start is left out, since its capture is still down and the
            // situation is not stable.
            r.log.clear();
            r.tick(ab, 500);
            EXPECT_TRUE(r.log.empty());
        }
    }
}

// Of the two starts, the first comes from setRefApp and the second from the watchdog after 100
// steps. Neither may write to the log, unlike the starts of an app.
TEST(ABWatchdog, TestToneIsRestartedSilently) {
    Rig r;
    ABControl ab = r.make();
    ab.setRefApp("fake");
    EXPECT_EQ(r.refName, "Test tone");
    r.running = false;
    r.tick(ab, 100);
    EXPECT_EQ(r.starts, 2);
    EXPECT_TRUE(r.log.empty());
}

// One app cannot be both sides: choosing A's app as the reference hands A back to the plug-in. The
// second half clears the reference during a hold, which must release the listeners, return to A
// and stop the capture.
TEST(ABReference, SameAppAsAMovesAAndNoneGoesBackToA) {
    Rig r;
    r.a = "app:mpv";
    ABControl ab = r.make();
    ab.setRefApp("app:mpv");
    EXPECT_EQ(r.moved, 1);
    ASSERT_FALSE(r.log.empty());
    EXPECT_EQ(r.log.front(), "source: moved to B; A is the plugin again");
    EXPECT_EQ(r.refName, "mpv");
    r.players = {"mpv"};
    r.side = 1;
    r.tick(ab);
    ASSERT_TRUE(r.hold);
    ab.setRefApp("");
    EXPECT_FALSE(r.hold);  // listeners are not kept on A by a reference that is gone
    EXPECT_EQ(r.side, 0);
    EXPECT_EQ(r.refName, "");
    EXPECT_FALSE(r.running);
    // With no reference the step does nothing.
    r.calls.clear();
    // `flags` keeps its connected bit throughout, so the bit cannot be what keeps these steps
    // quiet; 200 of them also take in two turns of the watchdog.
    r.side = 1;
    r.tick(ab, 200);
    EXPECT_TRUE(r.calls.empty());
}

// Runs the same toggles as a normal and as a test instance. Both change their state, but a test
// instance must leave the stored client, local-listening and reference settings alone.
TEST(ABToggles, SavedOnlyWhereATestInstanceMay) {
    for (bool test : {false, true}) {
        SCOPED_TRACE(test);
        Rig r;
        ABControl ab = r.make(test);
        EXPECT_TRUE(ab.abPauseOn());
        EXPECT_FALSE(ab.toggleABPause());
        EXPECT_FALSE(r.defaults.at("ABPauseOther"));  // kept by a test instance too
        EXPECT_FALSE(ab.toggleABClient());
        EXPECT_FALSE(r.maySwitch);
        EXPECT_EQ(r.defaults.count("ABClientOff"), test ? 0u : 1u);
        ab.toggleRefLocal();
        EXPECT_EQ(r.defaults.count("RefAlwaysLocal"), test ? 0u : 1u);
        ab.setRefApp("fake");
        EXPECT_EQ(r.defaults.count("RefApp"), test ? 0u : 1u);
        // Clearing the flags takes the connected bit away although a reference was just chosen, so
        // toggleAB has to go by the server's flags.
        r.flags = 0;
        ab.toggleAB();
        EXPECT_EQ(r.side, 0);  // no reference connected: nothing to switch to
        r.flags = 2;
        ab.toggleAB();
        EXPECT_EQ(r.side, 1);
    }
}

}  // namespace
