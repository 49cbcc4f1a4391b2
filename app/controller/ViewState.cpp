/*
 * Turns a producer's choice into a small view state and writes it where the picture code reads it.
 * The state is not kept here: viewState() rebuilds it from the two sharers' modes, so
 * setViewMode() reads the current bits, works out the next ones and hands them to
 * applyViewState(), which does the writing. displaySwitch_ carries a change of display from
 * setShareDisplay() to the next setViewMode().
 */
#include "ViewState.h"

#include "Settings.h"
#include "StreamServer.h"
#include "VideoWindow.h"

#include <algorithm>

ViewState::ViewState(Deps deps, VideoWindow* video) : deps_(std::move(deps)), video_(video) {}

int ViewState::viewState() const {
    const PictureSharers& s = deps_.sharers;
    if (!s.screenMode) return 0;
    return (s.screenMode->load() & 3) | (s.cameraOn() ? kCameraBit : 0);
}

bool ViewState::viewItemOn(int item) const {
    const int state = viewState();
    switch (item) {
        case 0: return state == 0;
        case 1:
        case 2: return (state & 3) == item;
        case 3: return (state & kCameraBit) != 0;
        default: return false;
    }
}

void ViewState::applyViewState(int state, bool announce) {
    PictureSharers& s = deps_.sharers;
    StreamServer* server = deps_.server;
    if (!s.haveBoth() || !server) return;
    // Read before the stores below, because viewState() loads the same values and would then
    // return the new state.
    const int old = viewState();

    const int screenMode = state & 3;
    s.screenMode->store(screenMode);
    const bool screenShared =
        screenMode != 0 && (deps_.screenCaptureAvailable || screenMode == 3 || s.screenSendsTestPicture);
    server->setChannelShared(0, screenShared);

    const bool camera = (state & kCameraBit) != 0;
    s.cameraMode->store(camera ? PictureSharers::kCameraOn : 0);
    server->setChannelShared(1, camera);

    server->viewMode.store(state);

    if (announce) {
        // Holds just the newly set bits, so switching something off announces nothing: from 1 to 5
        // gives 4, from 5 to 1 gives 0.
        const int added = state & ~old;
        if (added != 0) {
            server->announceView();
            if ((added & kCameraBit) && !deps_.testInstance && video_) video_->showVideo();
        }
    }
    if (video_) video_->syncVideoWindow();
}

void ViewState::setViewMode(int mode) {
    if (mode < 0 || mode > 3 || !deps_.sharers.screenMode) return;
    const int state = viewState();
    int next = 0;
    if (mode == 3) {
        next = state ^ kCameraBit;
    } else if (mode != 0) {
        // Choosing the running mode again turns it off, so choice 1 in state 5 leaves 4. Mode 2
        // stays on when the display has just changed, since that choice asks for another screen.
        const bool alreadyThis = (state & 3) == mode && (mode != 2 || !displaySwitch_);
        next = (state & kCameraBit) | (alreadyThis ? 0 : mode);
    }
    displaySwitch_ = false;
    applyViewState(next, true);
}

void ViewState::stopScreenShare() { applyViewState(viewState() & kCameraBit, true); }

void ViewState::chooseScreen(std::optional<uint32_t> display, int mode) {
    if (display) setShareDisplay(*display);
    setViewMode(mode);
}

void ViewState::setShareDisplay(uint32_t display) {
    // Compared before the store below, which can change what currentShareDisplay() returns.
    displaySwitch_ = display != currentShareDisplay();
    if (deps_.server) {
        deps_.server->shareDisplay.store(display);
        // The full H.264 and JPEG variants of channel 0: the next screen picture is whole.
        deps_.server->pictureDemand().requestKey(0, false);
    }
    if (!deps_.testInstance && deps_.settings) deps_.settings->set("shareDisplay", static_cast<int64_t>(display));
}

uint32_t ViewState::currentShareDisplay() const {
    const std::vector<uint32_t> screens = deps_.displays ? deps_.displays() : std::vector<uint32_t>{};
    const uint32_t chosen = deps_.server ? deps_.server->shareDisplay.load() : 0;
    // A chosen display that is no longer connected gives way to the first in the list, or to 0
    // with no screens.
    if (std::find(screens.begin(), screens.end(), chosen) != screens.end()) return chosen;
    return screens.empty() ? 0 : screens.front();
}
