/*
 * Checks how a captured app is kept streaming and how the possible sources are listed, named and
 * parsed. The watchdog cases run on WatchRig, whose fields play the capture and the catalog: each
 * tick moves the clock, lets the watchdog read and change those fields through callbacks, and
 * returns the lines it logged. The choice cases build menu rows and titles from one fixed catalog,
 * under a language file that must be set before the texts are made. The rest cover the filtering
 * of virtual outputs and the rhythm of a call counter.
 */
#include "MenuTestKit.h"
#include "Pulse.h"
#include "SourceCatalog.h"
#include "SourceChoice.h"
#include "SourceWatchdog.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

// The captured app and its capture, with a fake steady clock; the watchdog ticks every 2 s.
struct WatchRig {
    int64_t nowMs = 100000;
    SourceSnapshot catalog;
    bool running = false;
    std::string tapOut;
    bool tapMuted = false;
    bool muteWorks = true;
    int64_t lastTap = 0;
    bool startWorks = true;
    std::vector<std::string> log;
    // The callbacks are matched by position. A start copies the catalog's default output into
    // tapOut, so a later change of the catalog alone makes the two differ, and it stamps lastTap,
    // so a fresh capture does not count as silent. It leaves tapMuted as it was.
    SourceWatchdog dog{{[this] { return running; }, [this] { running = false; },
                        [this](const std::string&) {
                            if (!startWorks) return false;
                            running = true;
                            tapOut = catalog.defaultOutput;
                            lastTap = nowMs;
                            return true;
                        },
                        [this] { return tapOut; }, [this] { return tapMuted; },
                        [this](bool m) {
                            if (muteWorks) tapMuted = m;
                            return muteWorks;
                        },
                        [this] { return lastTap; }},
                       [this](const std::string& l) { log.push_back(l); }, [this] { return nowMs; }};

    WatchRig() {
        catalog.filled = true;
        catalog.defaultOutput = "speakers";
    }
    // Replaces the whole app list, so a second call with another pid models a restart, not a
    // second process beside the first.
    void appRuns(int pid, bool playing = true) { catalog.apps = {{"mpv", "mpv Player", playing, pid}}; }
    // One watchdog tick 2 s later; while the capture runs the tap delivers unless told not to.
    std::vector<std::string> tick(bool tapDelivers = true, bool wantMute = false) {
        // The clock moves first, so a delivering tap is 20 ms old when the watchdog looks, while a
        // silent one ages by 2000 ms a tick. Clearing the log before dog.tick makes the result
        // hold this tick's lines alone.
        nowMs += 2000;
        if (running && tapDelivers) lastTap = nowMs - 20;
        log.clear();
        dog.tick("app:mpv", catalog, wantMute);
        return log;
    }
};

using Lines = std::vector<std::string>;

TEST(SourceWatchdog, KeepsTheAppSourceAlive) {
    WatchRig rig;
    EXPECT_EQ(rig.tick(), Lines{}) << "not running, app absent: nothing to do";
    rig.appRuns(42);
    EXPECT_EQ(rig.tick(), Lines{"source: mpv Player reconnected (starting)"});
    EXPECT_TRUE(rig.running);
    // A stable run logs nothing for 10 s.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(rig.tick(), Lines{});
    rig.appRuns(43);
    EXPECT_EQ(rig.tick(), Lines{"source: mpv Player reconnected (the app restarted)"});
    // The capture was started on "speakers", so it now differs from the catalog. The restart
    // stores "headphones", which is why the next tick is quiet.
    rig.catalog.defaultOutput = "headphones";
    EXPECT_EQ(rig.tick(), Lines{"source: mpv Player reconnected (the Mac's sound output changed)"});
    EXPECT_EQ(rig.tick(), Lines{});
    EXPECT_EQ(rig.tick(false), Lines{}) << "2 s of silence is not yet a fault";
    // The silent tick above left the last sound 2020 ms old. These 600 ms and the next tick's 2000
    // ms make it 4620 ms, which must count as a fault for an app that is playing.
    rig.nowMs += 600;
    EXPECT_EQ(rig.tick(false), Lines{"source: mpv Player reconnected (no sound arriving)"});
    rig.appRuns(43, false);
    rig.tick();
    // The silence grows to 6020 ms here, longer than the 4620 ms that forced a restart above; only
    // the playing flag differs.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(rig.tick(false), Lines{}) << "a paused app with a silent tap is left alone";
    rig.catalog.apps.clear();
    // The close is logged once and the capture stopped. The five ticks that follow must not repeat
    // the line while the app stays away.
    EXPECT_EQ(rig.tick(), Lines{"source: the app closed; waiting for it"});
    EXPECT_FALSE(rig.running);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(rig.tick(), Lines{});
    rig.appRuns(50);
    rig.startWorks = false;
    // A failed start leaves running false, so the very next tick tries again with the same reason.
    EXPECT_EQ(rig.tick(), Lines{"source: mpv Player could not reconnect (starting)"});
    rig.startWorks = true;
    EXPECT_EQ(rig.tick(), Lines{"source: mpv Player reconnected (starting)"});
}

// The producer's choice starts the capture itself; the watch then keeps that instance
// running instead of taking it for a restarted app.
TEST(SourceWatchdog, AnAppChosenByTheProducerIsNotCapturedAgain) {
    struct Case {
        const char* name;
        bool listed;        // the catalog already lists the app
        int firstInstance;  // the app's first running process, as the controller finds it
    };
    const Case cases[] = {
        {"listed in the catalog", true, 0},
        {"listed, with another first process", true, 7},
        {"not yet in the catalog", false, 42},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WatchRig rig;
        rig.appRuns(42);
        // chosen() gets the catalog as it stood before the choice, which may be empty. For a
        // listed app the pid 42 in that catalog has to count, so a first instance of 0 or 7 must
        // not look like a restart; for an unlisted one the 42 passed in has to match what the
        // ticks then find.
        const SourceSnapshot before = c.listed ? rig.catalog : SourceSnapshot{};
        rig.dog.chosen("app:mpv", before, c.firstInstance);
        // The capture is set running by hand, because here it does not begin through the
        // watchdog's start callback. tapOut must equal the default output or the first tick would
        // report a changed output; lastTap can stay 0, as tick() refreshes it first.
        rig.running = true;
        rig.tapOut = rig.catalog.defaultOutput;
        for (int i = 0; i < 5; ++i) EXPECT_EQ(rig.tick(), Lines{}) << "tick " << i;
        EXPECT_TRUE(rig.running);
        rig.appRuns(43);
        EXPECT_EQ(rig.tick(), Lines{"source: mpv Player reconnected (the app restarted)"});
    }
}

TEST(SourceWatchdog, ALocalMuteThatKeepsFailingBacksOff) {
    WatchRig rig;
    rig.appRuns(42);
    rig.tick();
    EXPECT_EQ(rig.tick(true, true), Lines{}) << "a working mute is applied quietly";
    EXPECT_TRUE(rig.tapMuted);
    rig.muteWorks = false;
    // With the mute failing, tapMuted stays true while false is wanted, and a restart does not
    // alter it. The mismatch therefore meets every tick: two reconnects, then the line that
    // announces the slower pace.
    EXPECT_EQ(rig.tick(true, false), Lines{"source: mpv Player reconnected (play-on-this-Mac changed)"});
    EXPECT_EQ(rig.tick(true, false), Lines{"source: mpv Player reconnected (play-on-this-Mac changed)"});
    EXPECT_EQ(rig.tick(true, false), Lines{"source: play-on-this-Mac keeps failing for mpv Player; retrying every minute"});
    int restarts = 0;
    // Counts log lines of any kind over 29 ticks, or 58 s. The tick after the loop falls at 60 s,
    // when the retry is due, and by then the mute works again.
    for (int i = 0; i < 29; ++i) restarts += static_cast<int>(rig.tick(true, false).size());
    EXPECT_EQ(restarts, 0);
    rig.muteWorks = true;
    EXPECT_EQ(rig.tick(true, false), Lines{});
    EXPECT_FALSE(rig.tapMuted);
}

// A missing, zero or negative channel becomes 1. Splitting at the last tab keeps earlier tabs in
// the uid: "odd\tname\t5" gives "odd\tname" and 5.
TEST(SourceChoice, DeviceChoicesSplitAtTheLastTab) {
    struct Case {
        std::string in;
        std::string uid;
        int channel;
    };
    for (const Case& c : std::vector<Case>{{"hw:1", "hw:1", 1},
                                           {"hw:1\t3", "hw:1", 3},
                                           {"hw:1\t0", "hw:1", 1},
                                           {"hw:1\t-4", "hw:1", 1},
                                           {"odd\tname\t5", "odd\tname", 5}}) {
        const DeviceChoice d = splitDeviceChoice(c.in);
        EXPECT_EQ(d.uid, c.uid) << c.in;
        EXPECT_EQ(d.channel, c.channel) << c.in;
    }
}

// The devices have two, three and four channels, to cover a device without a submenu, an odd
// channel left over, and pairs without names. The row tests below rely on this order.
SourceSnapshot sampleCatalog() {
    SourceSnapshot c;
    c.filled = true;
    c.inputs = {{"usb.two", "USB Mic", {"Left", "Right"}, 0, false},
                {"if.three", "Interface", {"Vox", "Vox", "Keys"}, 0, false},
                {"null.monitor", "Monitor of Null", {"", "", "", ""}, 0, true}};
    c.apps = {{"mpv", "mpv Player", true, 42}, {"firefox", "Firefox", false, 7}};
    return c;
}

TEST(SourceChoice, StreamFromRows) {
    MenuLanguage language("en");
    const SourceSnapshot c = sampleCatalog();
    std::vector<MenuRow> rows = sourceRows(c, "if.three", 3, true);
    ASSERT_GE(rows.size(), 9u);
    EXPECT_EQ(rows[0].text, "The RuvoStream plugin (Logic, Ableton and other DAWs)");
    EXPECT_FALSE(rows[0].checked);
    EXPECT_FALSE(rows[2].enabled);
    EXPECT_FALSE(rows[3].submenu) << "two channels: no channel submenu";
    EXPECT_EQ(rows[3].data, "usb.two");
    const MenuRow& iface = rows[4];
    ASSERT_TRUE(iface.submenu);
    // A device with a submenu has no action of its own; the choice is made on its channel rows.
    EXPECT_TRUE(iface.action.empty());
    ASSERT_EQ(iface.rows.size(), 2u);
    // Three channels give a pair and a single. The pair's two equal names, "Vox" and "Vox", are
    // shown once. Each row's data joins the uid, a tab and the first channel counted from 1, the
    // form splitDeviceChoice takes apart.
    EXPECT_EQ(iface.rows[0].text, "Inputs 1–2  ·  Vox");
    EXPECT_EQ(iface.rows[1].text, "Input 3 (mono)  ·  Keys");
    EXPECT_EQ(iface.rows[1].data, "if.three\t3");
    EXPECT_TRUE(iface.rows[1].checked);
    const MenuRow& monitor = rows[5];
    ASSERT_EQ(monitor.rows.size(), 2u);
    EXPECT_EQ(monitor.rows[1].text, "Outputs 3–4");
    EXPECT_EQ(rows[8].text, "mpv Player  ·  playing");
    EXPECT_EQ(rows[8].data, "app:mpv");
    EXPECT_EQ(rows[9].text, "Firefox");
    EXPECT_EQ(rows.size(), 10u) << "no waiting row and no play-here row for a device";

    rows = sourceRows(c, "app:vlc", 1, false);
    // An app missing from the catalog still gets a ticked row, named by its id without the "app:"
    // prefix. It is second to last because an app source adds the play-here row at the end.
    EXPECT_EQ(rows[rows.size() - 2].text, "vlc  ·  waiting for it to open");
    EXPECT_TRUE(rows[rows.size() - 2].checked);
    EXPECT_EQ(rows.back().text, "Also Play It on This Mac");
    EXPECT_EQ(rows.back().action, "toggleHearLocally");
    EXPECT_FALSE(rows.back().checked);

    SourceSnapshot empty;
    rows = sourceRows(empty, "", 1, true);
    EXPECT_TRUE(rows[0].checked);
    EXPECT_EQ(rows.back().text, "Open your DAW and play something");
}

// A virtual device's output is streamed from through its sink's monitor; a sound card's
// monitor and the app's own capture sinks are never offered.
TEST(SourceCatalog, VirtualOutputsAreTheirSinksMonitors) {
    auto device = [](std::string name, std::string description, bool hardware, std::string monitor, uint32_t channels) {
        rv::PulseDevice d;
        d.name = std::move(name);
        d.description = std::move(description);
        d.hardware = hardware;
        d.monitorSource = std::move(monitor);
        d.channels = channels;
        // A device counts as a monitor only if it names no monitor source itself and has
        // ".monitor" in its name, so the sinks below, which name theirs, do not.
        d.monitor = d.monitorSource.empty() && d.name.find(".monitor") != std::string::npos;
        return d;
    };
    // One sink for each outcome: the first is hardware, the third carries the capture sinks' name
    // prefix and the last has no monitor source. Only "mixbus" remains.
    const std::vector<rv::PulseDevice> sinks{
        device("alsa_output.pci", "Built-in Audio", true, "alsa_output.pci.monitor", 2),
        device("mixbus", "Mix Bus", false, "mixbus.monitor", 4),
        device("ruvostream_app_41_0", "capture", false, "ruvostream_app_41_0.monitor", 2),
        device("quiet", "Quiet", false, "", 2)};
    std::vector<rv::PulseDevice> sources{
        device("alsa_output.pci.monitor", "Monitor of Built-in Audio", false, "", 2),
        device("mixbus.monitor", "Monitor of Mix Bus", false, "", 4),
        device("ruvostream_app_41_0.monitor", "Monitor of capture", false, "", 2),
        device("alsa_input.pci", "Built-in Microphone", true, "", 2)};
    // Index 1 is the monitor of "mixbus". It names two of its four channels, so the result must be
    // padded with empty names to four.
    sources[1].channelNames = {"front-left", "front-right"};
    const std::vector<CatalogDevice> out = virtualOutputs(sinks, sources);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].uid, "mixbus.monitor");
    EXPECT_EQ(out[0].name, "Monitor of Mix Bus");
    EXPECT_TRUE(out[0].isVirtual);
    EXPECT_EQ(out[0].channels, (std::vector<std::string>{"front-left", "front-right", "", ""}));
}

TEST(SourceChoice, Title) {
    MenuLanguage language("en");
    const SourceSnapshot c = sampleCatalog();
    EXPECT_EQ(sourceTitle(c, "", 1), "Plugin");
    EXPECT_EQ(sourceTitle(c, "app:mpv", 1), "mpv Player");
    EXPECT_EQ(sourceTitle(c, "usb.two", 1), "USB Mic");
    EXPECT_EQ(sourceTitle(c, "if.three", 3), "Interface 3–4");
    EXPECT_EQ(sourceTitle(c, "fake", 1), "Audio Device");
    // The second language file replaces the first while both objects are alive, and the next title
    // must already follow it.
    MenuLanguage german("de");
    EXPECT_EQ(sourceTitle(c, "", 1), inLanguage("Plugin", 1));
}

TEST(SourceChoice, ReferenceListEveryFiftiethCall) {
    StreamCacheFeed feed;
    std::vector<int> due;
    for (int i = 1; i <= 120; ++i) {
        if (feed.refsDue()) due.push_back(i);
    }
    // The first call is due, then each fiftieth after it: 1, 51 and 101 within 120 calls.
    EXPECT_EQ(due, (std::vector<int>{1, 51, 101}));
}

}  // namespace
