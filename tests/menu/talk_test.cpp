/*
 * Checks the rules that switch the studio mic with the listeners, stop a share nobody listens to,
 * and turn a device snapshot into menu rows. The follower is driven by repeated step(listeners,
 * share running) calls, and what it decides comes out through callbacks that the rig records for
 * comparison. Time is a plain number the tests advance, so half an hour passes at once. The row
 * builders and the join notice are called directly and judged by what they return.
 */
#include "MenuTestKit.h"
#include "TalkControls.h"

#include <gtest/gtest.h>

namespace {

struct TalkRig {
    double now = 1000;  // monotonic seconds
    bool startMuted = false;
    std::vector<bool> mic;
    std::vector<std::string> log;
    int stops = 0;
    std::vector<std::pair<QString, double>> flashes;
    // The callbacks hold this, so a copied rig would still report to the first one. They read
    // startMuted and now when called, which lets a test change both after construction. The
    // follower stands last so that what its callbacks use is built before it.
    MicFollower follower{{[this](bool on) { mic.push_back(on); }, [this] { return startMuted; },
                          [this](const std::string& l) { log.push_back(l); }, [this] { ++stops; },
                          [this](const QString& t, double s) { flashes.emplace_back(t, s); }, [this] { return now; }}};
};

TEST(MicFollower, TheMicFollowsTheListeners) {
    TalkRig rig;
    rig.follower.step(0, false);
    EXPECT_TRUE(rig.mic.empty());
    rig.follower.step(1, false);
    rig.follower.step(2, false);  // a second listener changes nothing
    EXPECT_EQ(rig.mic, std::vector<bool>{true});
    EXPECT_EQ(rig.log, std::vector<std::string>{"talkback: a listener joined, studio mic on"});
    rig.follower.step(0, false);
    EXPECT_EQ(rig.mic, (std::vector<bool>{true, false}));
    EXPECT_EQ(rig.log.back(), "talkback: everyone left, studio mic off");
    // A repeated zero is no change: the count stays at 2, one switch on and one off.
    rig.follower.step(0, false);
    EXPECT_EQ(rig.mic.size(), 2u);
}

TEST(MicFollower, StaysMutedBySetting) {
    TalkRig rig;
    rig.startMuted = true;
    rig.follower.step(3, false);
    EXPECT_TRUE(rig.mic.empty());
    EXPECT_EQ(rig.log, std::vector<std::string>{"talkback: a listener joined, studio mic stays muted (setting)"});
    // The last one leaving still switches it off, whoever switched it on.
    rig.follower.step(0, false);
    EXPECT_EQ(rig.mic, std::vector<bool>{false});
}

TEST(MicFollower, AnIdleShareStopsAfterThirtyMinutes) {
    MenuLanguage language("en");
    TalkRig rig;
    rig.follower.step(0, true);  // the count starts here
    rig.now += 1800;
    rig.follower.step(0, true);
    EXPECT_EQ(rig.stops, 0);
    // At exactly 1800 s idle the share still runs; only 1800.02 s is past the limit.
    rig.now += 0.02;
    rig.follower.step(0, true);
    EXPECT_EQ(rig.stops, 1);
    EXPECT_EQ(rig.log.back(), "share: nobody listened for 30 minutes, stopping Share Online");
    ASSERT_EQ(rig.flashes.size(), 1u);
    EXPECT_EQ(rig.flashes[0].first, "Share Online stopped: nobody listened for 30 minutes");
    EXPECT_EQ(rig.flashes[0].second, 8);
}

TEST(MicFollower, AListenerOrTheShareEndingResetsTheIdleCount) {
    TalkRig rig;
    rig.follower.step(0, true);
    rig.now += 1000;
    // Without this reset the step at 3000 would see 2000 s of idling, past the 1800 s limit, and
    // stop the share.
    rig.follower.step(1, true);  // someone came
    rig.follower.step(0, true);  // count starts again
    rig.now += 1000;
    rig.follower.step(0, true);
    EXPECT_EQ(rig.stops, 0);
    rig.follower.step(0, false);  // the child ended
    rig.now += 1000;
    rig.follower.step(0, true);
    rig.now += 1000;
    rig.follower.step(0, true);
    EXPECT_EQ(rig.stops, 0);
    // The count restarted at 4000 and the clock now reads 5801, so the idle time is 1801 s.
    rig.now += 801;
    rig.follower.step(0, true);
    EXPECT_EQ(rig.stops, 1);
}

TEST(TalkControls, DeviceSubmenus) {
    MenuLanguage language("en");
    SourceSnapshot c;
    // The two-input device stays a plain row, while the three-input one opens a submenu. The empty
    // third name leaves the label at "Input 3", with no separator.
    c.inputs = {{"mic.a", "Desk Mic", {"L", "R"}, 0, false}, {"if.b", "Interface", {"Mic", "Guitar", ""}, 0, false}};
    c.outputs = {{"out.a", "Speakers", {}, 2, false}, {"out.b", "Five", {}, 5, false}};
    std::vector<MenuRow> mics = micRows(c, "if.b|in=2");
    ASSERT_EQ(mics.size(), 3u);
    EXPECT_TRUE(mics[0].text == "System Default" && !mics[0].checked);
    EXPECT_FALSE(mics[1].submenu);
    ASSERT_TRUE(mics[2].submenu);
    EXPECT_TRUE(mics[2].checked);
    ASSERT_EQ(mics[2].rows.size(), 3u);
    EXPECT_EQ(mics[2].rows[1].text, "Input 2  ·  Guitar");
    EXPECT_EQ(mics[2].rows[1].data, "if.b|in=2");
    EXPECT_TRUE(mics[2].rows[1].checked);
    EXPECT_EQ(mics[2].rows[2].text, "Input 3");

    std::vector<MenuRow> outs = outRows(c, "");
    EXPECT_TRUE(outs[0].checked);
    ASSERT_TRUE(outs[2].submenu);
    ASSERT_EQ(outs[2].rows.size(), 2u);  // 5 channels: 1–2 and 3–4 only
    EXPECT_EQ(outs[2].rows[0].text, "Outputs 1–2");
    EXPECT_EQ(outs[2].rows[1].text, "Outputs 3–4");
    // The stored choice names the first channel of the pair, so outputs 3–4 become out=3.
    EXPECT_EQ(outs[2].rows[1].data, "out.b|out=3");
}

TEST(TalkControls, JoinNotice) {
    MenuLanguage language("de");
    EXPECT_EQ(joinNotice(1), inLanguage("Someone joined · 1 listening", 1));
    EXPECT_EQ(joinNotice(3), fillPattern(inLanguage("Someone joined · %d listening", 1), {"3"}));
}

}  // namespace
