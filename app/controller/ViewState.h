// What the studio shares as pictures: the view state (bits 0-1 the screen mode, bit 2 the
// studio camera), read back from the two picture sharers and written into them, the
// server's picture flags and the model's view mode; and which display is shared.
#pragma once

#include "PictureSharers.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

class StreamServer;
class VideoWindow;
namespace rv {
class Settings;
}

class ViewState {
public:
    static constexpr int kCameraBit = 4;

    struct Deps {
        StreamServer* server = nullptr;
        PictureSharers sharers;
        bool testInstance = false;
        // Whether this desktop lets the app capture the screen at all (an X11 display).
        bool screenCaptureAvailable = true;
        rv::Settings* settings = nullptr;  // shareDisplay is saved here outside a test instance
        // The display numbers of the connected screens, the primary one first.
        std::function<std::vector<uint32_t>()> displays;
    };

    ViewState(Deps deps, VideoWindow* video);

    int viewState() const;
    // The status menu's ticks: item 0 nothing shared, 1 and 2 the screen modes, 3 the camera.
    bool viewItemOn(int item) const;

    void applyViewState(int state, bool announce);
    // The producer's choice 0 to 3 (menu, panel, plug-in).
    void setViewMode(int mode);
    void stopScreenShare();
    // A screen menu item: its display (none for the DAW window) and its mode.
    void chooseScreen(std::optional<uint32_t> display, int mode);
    void setShareDisplay(uint32_t display);
    uint32_t currentShareDisplay() const;

    bool displaySwitch() const { return displaySwitch_; }

private:
    Deps deps_;
    VideoWindow* video_;
    bool displaySwitch_ = false;
};
