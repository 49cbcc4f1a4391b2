/*
 * Checks how a producer's sharing choices become one state number, and what the server, the
 * sharers, the video window and the settings then show. The expected numbers add 4 for the camera
 * to a screen part of 0 (none), 1 (DAW window) or 2 (entire display), so 6 is the entire display
 * with the camera. Each test acts on the view of a rig of its own and reads the effects back from
 * the rig's other parts.
 */
#include "WindowsRig.h"

#include <gtest/gtest.h>

// The producer's choices 0 to 3 against what is shared already.
TEST(ViewState, ChoicesAgainstWhatIsShared) {
    struct Case {
        const char* name;
        int before;
        int mode;
        bool otherDisplay;  // the choice came with another display than the one shared
        int after;
    };
    const Case cases[] = {
        {"DAW window again stops it", 1, 1, false, 0},
        {"DAW window from nothing", 0, 1, false, 1},
        {"entire display for another display moves it", 2, 2, true, 2},
        {"entire display again for the same display stops it", 2, 2, false, 0},
        {"entire display while the DAW window is shared", 1, 2, false, 2},
        {"off from the panel stops the camera too", 6, 0, false, 0},
        {"camera flips on, screen kept", 1, 3, false, 5},
        {"camera flips off, screen kept", 6, 3, false, 2},
        {"DAW window keeps the camera", 4, 1, false, 5},
    };
    for (const Case& c : cases) {
        // A new rig for each row, so no state or chosen display carries over from the row before.
        WindowsRig rig(true);
        rig.view->applyViewState(c.before, false);
        // The rows take 70 as the display already shared: from state 2, choosing 70 again is a
        // repeat and ends in 0, while choosing 71 moves the share and stays at 2.
        if (c.otherDisplay) rig.view->chooseScreen(71u, c.mode);
        else if (c.mode == 2) rig.view->chooseScreen(70u, c.mode);
        else rig.view->setViewMode(c.mode);
        EXPECT_EQ(rig.view->viewState(), c.after) << c.name;
        EXPECT_EQ(rig.server.viewMode.load(), c.after) << c.name;
        // Even the row that moves to 71 expects false here, whereas setShareDisplay(71) in
        // ShareDisplay expects true.
        EXPECT_FALSE(rig.view->displaySwitch()) << c.name;
    }
}

TEST(ViewState, StopScreenShareKeepsTheCameraAndBadModesAreIgnored) {
    WindowsRig rig(true);
    rig.view->applyViewState(6, false);
    // 4 and -1 lie just outside the valid choices 0 to 3, so the state must still be 6 afterwards.
    rig.view->setViewMode(4);
    rig.view->setViewMode(-1);
    EXPECT_EQ(rig.view->viewState(), 6);
    rig.view->stopScreenShare();
    // 6 is 2 + 4: only the screen part goes, which leaves the camera's 4. Item 0 (off) stays
    // unmarked because the camera is still on.
    EXPECT_EQ(rig.view->viewState(), 4);
    EXPECT_TRUE(rig.view->viewItemOn(3));
    EXPECT_FALSE(rig.view->viewItemOn(0));
}

// The server's flags follow the state; a change of any of them asks for new hellos.
TEST(ViewState, ServerFlagsAndResend) {
    WindowsRig rig(true);
    rig.view->applyViewState(1, false);
    // Held by reference, so the checks after each later change read the current flags.
    const PictureDemand& demand = rig.server.pictureDemand();
    EXPECT_TRUE(demand.screenShared() && demand.picturesShared() && rig.server.resendDue());
    EXPECT_FALSE(demand.cameraShared());
    // The first change has already raised the flag; unless it is lowered here, the check after the
    // repeated state could not tell that nothing new was asked.
    rig.server.clearResendForTest();
    rig.view->applyViewState(1, false);
    EXPECT_FALSE(rig.server.resendDue()) << "nothing changed";
    rig.view->applyViewState(5, false);
    EXPECT_TRUE(demand.cameraShared() && rig.server.resendDue());
    // The camera's sharer holds 3, the number of the camera choice, not the 4 that the camera adds
    // to the state.
    EXPECT_EQ(rig.cameraMode.load(), 3);
    rig.server.clearResendForTest();
    rig.view->applyViewState(0, false);
    EXPECT_FALSE(demand.screenShared() || demand.cameraShared() || demand.picturesShared());
    EXPECT_TRUE(rig.server.resendDue());
}

TEST(ViewState, WithoutScreenCaptureTheScreenCountsAsNotShared) {
    WindowsRig rig(true);
    ViewState::Deps d;
    d.server = &rig.server;
    d.sharers = {&rig.screenMode, &rig.cameraMode, &rig.previewWanted, false};
    d.screenCaptureAvailable = false;
    ViewState view(d, rig.video.get());
    view.applyViewState(1, false);
    EXPECT_EQ(rig.screenMode.load(), 1) << "the sharer still holds the mode";
    EXPECT_FALSE(rig.server.pictureDemand().screenShared());
    // Capture stays unavailable for the second view, so the test picture alone makes the screen
    // count as shared.
    d.sharers.screenSendsTestPicture = true;
    ViewState fake(d, rig.video.get());
    fake.applyViewState(2, false);
    EXPECT_TRUE(rig.server.pictureDemand().screenShared());
}

// Switching the camera on with announce opens the video window and tells listeners; without
// announce (launch, a window closing) neither happens; signed out, no window is built at all.
TEST(ViewState, CameraOnAnnouncesAndOpensTheVideoWindow) {
    {
        WindowsRig rig;
        // The second argument is announce: false sets the same camera state as a user's choice
        // would, but without its side effects.
        rig.view->applyViewState(4, false);
        EXPECT_FALSE(rig.server.viewAnnounceDue());
        EXPECT_EQ(rig.video->window(), nullptr);
    }
    {
        WindowsRig rig;
        rig.view->setViewMode(3);
        EXPECT_TRUE(rig.server.viewAnnounceDue());
        ASSERT_NE(rig.video->window(), nullptr);
        EXPECT_TRUE(rig.video->visible());
        EXPECT_TRUE(rig.previewWanted) << "the camera runs for the own tile";
    }
    {
        // The second false makes this rig signed out: the same camera choice then gives a message
        // instead of a window.
        WindowsRig rig(false, false);
        rig.view->setViewMode(3);
        EXPECT_EQ(rig.video->window(), nullptr);
        EXPECT_FALSE(rig.previewWanted) << "the camera runs only while listeners watch";
        ASSERT_EQ(rig.flashes.size(), 1u);
        EXPECT_EQ(rig.flashes[0].first, "Sign in to use video");
        EXPECT_EQ(rig.flashes[0].second, 4);
    }
}

TEST(ViewState, ShareDisplay) {
    WindowsRig rig;
    rig.view->setShareDisplay(99);  // no longer connected
    EXPECT_EQ(rig.view->currentShareDisplay(), 70u) << "the first screen";
    EXPECT_TRUE(rig.server.pictureDemand().keyRequested(0, false)) << "the next screen picture is a whole one";
    // The setting keeps the number asked for, 99, although the display in use falls back to 70.
    EXPECT_EQ(rig.settings.intOr("shareDisplay", -1), 99);
    rig.view->setShareDisplay(71);
    EXPECT_TRUE(rig.view->displaySwitch());
    EXPECT_EQ(rig.view->currentShareDisplay(), 71u);
    // The display in use follows the list of connected ones: with none left, even the valid choice
    // 71 gives 0.
    rig.displays.clear();
    EXPECT_EQ(rig.view->currentShareDisplay(), 0u);

    WindowsRig test(true);
    test.view->setShareDisplay(71);
    EXPECT_FALSE(test.settings.has("shareDisplay")) << "a test instance saves nothing";
}
