// What the screen channel needs of the desktop: the windows and displays it may share,
// pictures of one display or one window, and the desktop switches that pause sharing.
// X11Screen is the implementation; tests use fakes or a private X server.
#pragma once

#include "BgraImage.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

// A rectangle in desktop pixels, y downwards.
struct ScreenRect {
    double x = 0, y = 0, width = 0, height = 0;

    bool empty() const { return width <= 0 || height <= 0; }
    bool contains(double px, double py) const { return px >= x && py >= y && px < x + width && py < y + height; }
    ScreenRect intersect(const ScreenRect& o) const
    {
        const double l = std::max(x, o.x), t = std::max(y, o.y);
        const double r = std::min(x + width, o.x + o.width), b = std::min(y + height, o.y + o.height);
        if (r <= l || b <= t)
            return {};
        return {l, t, r - l, b - t};
    }
    bool operator==(const ScreenRect&) const = default;
};

// Window layers, after the stacking bands of desktops: normal windows, windows kept above
// them (tool palettes, plug-in editors), panels, and pop-ups that no manager places.
enum WindowLayer : int { kLayerNormal = 0, kLayerFloating = 3, kLayerPanel = 20, kLayerPopup = 101 };

struct ShareableWindow {
    uint64_t id = 0;        // the window's own number (for the window filter)
    int pid = 0;            // 0 when the window does not say
    std::string app;        // the app identity: the process binary, "" when unknown
    std::string title;
    int layer = kLayerNormal;
    ScreenRect frame;       // on the desktop
    bool onScreen = false;  // mapped and viewable
};

struct ShareableDisplay {
    uint32_t id = 0;
    ScreenRect frame;
};

// Windows bottom to top; the primary display first.
struct ShareableContent {
    std::vector<ShareableWindow> windows;
    std::vector<ShareableDisplay> displays;
};

// What a capture shows: a display with some processes' windows left out (or only one
// process's windows), or one window alone wherever it is.
struct CaptureFilter {
    enum class Kind { Display, Window };
    Kind kind = Kind::Display;
    uint32_t display = 0;
    ScreenRect displayFrame;        // the display on the desktop
    std::vector<int> excludedPids;  // Display: these processes' windows are left out
    int onlyPid = 0;                // Display: when set, every other process is left out
    uint64_t window = 0;            // Window: its number

    bool shows(int pid) const
    {
        if (onlyPid != 0)
            return pid == onlyPid;
        return std::find(excludedPids.begin(), excludedPids.end(), pid) == excludedPids.end();
    }
};

class ScreenCapture {
public:
    virtual ~ScreenCapture() = default;

    // Every window (desktop backgrounds left out) and every display; false with a reason
    // when the desktop cannot be asked.
    virtual bool shareableContent(ShareableContent& out, std::string& error) = 0;

    // One opaque picture of the filter's source at its own pixel size. source is in the
    // display's (or the window's) coordinates; empty means all of it. False with a reason
    // when the source is gone or cannot be read.
    virtual bool grab(const CaptureFilter& filter, const ScreenRect& source, bool cursor, BgraImage& out,
                      std::string& error) = 0;

    // A number that changes when the desktop switches to another virtual desktop.
    virtual long currentDesktop() = 0;
};
