// What the screen channel chooses to show from a list of windows and displays.
#include "ScreenShare.h"

#include <gtest/gtest.h>

namespace {

// Distinct process ids, because the filters under test show or hide windows by process. kHostPid
// stands for plug-in hosts, whose app names isDaw() does not accept.
constexpr int kOwnPid = 500, kDawPid = 600, kOtherPid = 700, kHostPid = 800;

// The defaults describe an ordinary window: on screen, on the normal layer and titled. A case
// therefore spells out just the property it is about.
ShareableWindow win(uint64_t id, int pid, const std::string& app, ScreenRect frame, bool onScreen = true,
                    int layer = kLayerNormal, const std::string& title = "w")
{
    ShareableWindow w;
    w.id = id;
    w.pid = pid;
    w.app = app;
    w.title = title;
    w.layer = layer;
    w.frame = frame;
    w.onScreen = onScreen;
    return w;
}

bool isDaw(const std::string& app)
{
    return app == "reaper" || app == "bitwig-studio";
}

// The displays lie side by side in one coordinate space: 11 covers x 0 to 1920, 12 covers x 1920
// to 3200 and ends at y 1024.
ShareableContent twoDisplays(std::vector<ShareableWindow> windows)
{
    return {std::move(windows), {{11, {0, 0, 1920, 1080}}, {12, {1920, 0, 1280, 1024}}}};
}

// Mode 1 shares the DAW window, so no display is asked for (0). The entire display is mode 2.
ScreenShare::Choice dawChoice(const ShareableContent& c)
{
    return ScreenShare::choose(c, 1, 0, kOwnPid, isDaw);
}

TEST(ScreenChoice, DawWindowIsTheLargestAcceptableOne)
{
    struct Case {
        const char* name;
        std::vector<ShareableWindow> windows;
        // Also used as a position in the list (chosen - 1), so the windows of a case must carry
        // the ids 1, 2 and so on in order.
        uint64_t chosen;  // 0: none
    };
    // The first three cases bracket the smallest accepted size: 299 x 400 and 400 x 199 fail, 300
    // x 200 passes. In the tie both windows measure 600 x 400 and belong to different processes,
    // so the pid check below tells which one won.
    const std::vector<Case> cases = {
        {"too narrow", {win(1, kDawPid, "reaper", {0, 0, 299, 400})}, 0},
        {"too low", {win(1, kDawPid, "reaper", {0, 0, 400, 199})}, 0},
        {"just large enough", {win(1, kDawPid, "reaper", {0, 0, 300, 200})}, 1},
        {"not a DAW", {win(1, kOtherPid, "firefox", {0, 0, 1000, 800})}, 0},
        {"floating layer", {win(1, kDawPid, "reaper", {0, 0, 1000, 800}, true, kLayerFloating)}, 0},
        {"larger of two",
         {win(1, kDawPid, "reaper", {0, 0, 600, 400}), win(2, kDawPid, "reaper", {0, 0, 1200, 800})},
         2},
        {"on screen beats larger off screen",
         {win(1, kDawPid, "reaper", {0, 0, 1800, 1000}, false), win(2, kDawPid, "reaper", {0, 0, 400, 300})},
         2},
        {"tie keeps the first",
         {win(1, kDawPid, "reaper", {0, 0, 600, 400}), win(2, 601, "bitwig-studio", {100, 100, 600, 400})},
         1},
    };
    for (const auto& c : cases) {
        const ScreenShare::Choice r = dawChoice(twoDisplays(c.windows));
        if (c.chosen == 0) {
            EXPECT_EQ(r.outcome, ScreenShare::Choice::Outcome::NoDawWindow) << c.name;
            EXPECT_EQ(r.log, "screen: no DAW window, nothing shared") << c.name;
        } else {
            ASSERT_EQ(r.outcome, ScreenShare::Choice::Outcome::Capture) << c.name;
            EXPECT_EQ(r.filter.kind, CaptureFilter::Kind::Display) << c.name;
            // The display filter shows the chosen window's process only.
            const auto& w = c.windows[c.chosen - 1];
            EXPECT_EQ(r.filter.onlyPid, w.pid) << c.name;
            // Crop and frame agree here because the chosen windows lie wholly on display 11, whose
            // origin is 0,0.
            EXPECT_EQ(r.crop, w.frame) << c.name;
        }
    }
}

TEST(ScreenChoice, DawWindowOffScreenCapturesNothingThisTime)
{
    const auto r = dawChoice(twoDisplays({win(1, kDawPid, "reaper", {0, 0, 800, 600}, false)}));
    // An outcome of its own, apart from NoDawWindow: the DAW window exists but cannot be taken
    // now.
    EXPECT_EQ(r.outcome, ScreenShare::Choice::Outcome::NotOnScreen);
}

TEST(ScreenChoice, DawWindowIsCroppedOutOfItsDisplayWithPluginsCounted)
{
    // Window 1 has its centre at 2500,650.25, which is on display 12. Its left edge becomes 2000 -
    // 1920 = 80, and its height is cut at the display's lower edge: 1024 - 100 = 924.
    auto c = twoDisplays({
        win(1, kDawPid, "reaper", {2000, 100, 1000, 1100.5}),
        win(2, kDawPid, "reaper", {2100, 200, 300, 200}, true, kLayerFloating, "Compressor"),
        win(3, kDawPid, "reaper", {2100, 200, 300, 200}, true, kLayerFloating, ""),      // untitled
        win(4, kHostPid, "AUHostingServiceXPC", {2500, 300, 200, 200}),                   // plug-in host
        win(5, kOtherPid, "firefox", {2200, 200, 400, 400}),                              // another app
        win(6, kDawPid, "reaper", {2100, 200, 50, 30}, true, kLayerFloating, "Tiny"),     // too small
        win(7, kDawPid, "reaper", {2100, 200, 300, 200}, true, kLayerPopup, "Menu"),      // a pop-up
        win(8, kDawPid, "reaper", {100, 100, 300, 200}, true, kLayerFloating, "Elsewhere"),  // not over it
    });
    const auto r = dawChoice(c);
    ASSERT_EQ(r.outcome, ScreenShare::Choice::Outcome::Capture);
    EXPECT_EQ(r.filter.display, 12u);
    EXPECT_EQ(r.filter.onlyPid, kDawPid);
    // The window's part on the display, in the display's coordinates, size rounded down.
    EXPECT_EQ(r.crop, (ScreenRect{80, 100, 1000, 924}));
    EXPECT_EQ(r.width, 1000);
    EXPECT_EQ(r.height, 924);
    // The two counted are window 2, a titled floating window of the DAW, and window 4, which
    // belongs to a plug-in host and lies over the DAW window.
    EXPECT_EQ(r.log, "screen: DAW window with 2 plugin window(s), taking 1000x924");
}

TEST(ScreenChoice, DawWindowMostlyOffTheDisplaysIsTakenAlone)
{
    // Its centre lies below every display; the part on display 11 is its crop.
    const auto r = dawChoice(twoDisplays({win(9, kDawPid, "reaper", {100, 700, 800, 1000})}));
    // The centre is at y 700 + 500 = 1200, below both displays, so the filter names the window
    // instead of a display. The crop is then in the window's own coordinates: it starts at 0,0 and
    // is 1080 - 700 = 380 high.
    ASSERT_EQ(r.outcome, ScreenShare::Choice::Outcome::Capture);
    EXPECT_EQ(r.filter.kind, CaptureFilter::Kind::Window);
    EXPECT_EQ(r.filter.window, 9u);
    EXPECT_EQ(r.crop, (ScreenRect{0, 0, 800, 380}));
    EXPECT_EQ(r.width, 800);
    EXPECT_EQ(r.height, 380);
    EXPECT_EQ(r.log, "screen: window 800x1000 at 100,700 (on screen), taking 800x380");
}

TEST(ScreenChoice, EntireDisplayLeavesTheAppAndPluginHostsOut)
{
    const auto c = twoDisplays({win(1, kOwnPid, "RuvoStream", {0, 0, 400, 300}),
                                win(2, kHostPid, "AUHostingService", {0, 0, 400, 300}),
                                win(3, kHostPid, "AUHostingService", {500, 0, 400, 300}),
                                win(4, kOtherPid, "firefox", {0, 0, 400, 300})});
    struct Case {
        uint32_t shareDisplay;
        uint32_t display;
        double width;
    };
    // Display 0 means no choice and gives the first one, 12 is taken as asked, and 99, which is
    // not in the list, falls back to the first.
    for (const Case k : {Case{0, 11, 1920}, Case{12, 12, 1280}, Case{99, 11, 1920}}) {
        const auto r = ScreenShare::choose(c, 2, k.shareDisplay, kOwnPid, isDaw);
        ASSERT_EQ(r.outcome, ScreenShare::Choice::Outcome::Capture);
        EXPECT_EQ(r.filter.display, k.display);
        EXPECT_EQ(r.width, k.width);
        // An empty crop stands for the whole display.
        EXPECT_TRUE(r.crop.empty());
        // Two windows share kHostPid, yet the process appears once in the list.
        EXPECT_EQ(r.filter.excludedPids, (std::vector<int>{kOwnPid, kHostPid}));
        EXPECT_FALSE(r.filter.shows(kOwnPid));
        EXPECT_TRUE(r.filter.shows(kOtherPid));
    }
    EXPECT_EQ(ScreenShare::choose({}, 2, 0, kOwnPid, isDaw).outcome, ScreenShare::Choice::Outcome::NoDisplay);
}

}  // namespace
