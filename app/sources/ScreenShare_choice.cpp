// What the screen channel shows: the largest DAW window (with the plug-in windows over it,
// but nothing of other apps) or an entire display without the app's own windows.
#include "ScreenShare.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

namespace {

bool containsNoCase(const std::string& text, const std::string& part)
{
    // The casts matter: tolower is undefined for negative char values, which non-ASCII bytes can
    // be.
    const auto it = std::search(text.begin(), text.end(), part.begin(), part.end(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    });
    return it != text.end();
}

// Processes that host plug-in editors out of the DAW's own process.
bool hostsPlugins(const std::string& app)
{
    return containsNoCase(app, "AUHostingService");
}

std::string format(const char* fmt, auto... args)
{
    // Results are cut to 255 characters. The arguments go straight to snprintf, so strings must be
    // passed as char pointers.
    char line[256];
    std::snprintf(line, sizeof line, fmt, args...);
    return line;
}

}  // namespace

// Works from its arguments alone. The outcome starts as NoDisplay, which is also what mode 2
// without displays and any mode other than 1 and 2 return.
ScreenShare::Choice ScreenShare::choose(const ShareableContent& content, int mode, uint32_t shareDisplay, int ownPid,
                                        const std::function<bool(const std::string&)>& isDaw)
{
    Choice c;
    if (mode == 2) {
        if (content.displays.empty())
            return c;
        // The first display is the fallback when none was chosen (0) or the chosen one is no
        // longer in the list.
        const ShareableDisplay* display = &content.displays[0];
        for (const auto& d : content.displays)
            if (shareDisplay != 0 && d.id == shareDisplay)
                display = &d;
        c.filter.kind = CaptureFilter::Kind::Display;
        c.filter.display = display->id;
        c.filter.displayFrame = display->frame;
        // Never the app itself: its sign-in fields and chat must not reach listeners.
        c.filter.excludedPids.push_back(ownPid);
        for (const auto& w : content.windows) {
            const bool excluded = w.app == "com.apple.WindowManager" || hostsPlugins(w.app);
            auto& pids = c.filter.excludedPids;
            // A process with several windows is listed once, and a pid of 0 is left out. The crop
            // stays empty, which means the entire display.
            if (excluded && w.pid != 0 && std::find(pids.begin(), pids.end(), w.pid) == pids.end())
                pids.push_back(w.pid);
        }
        c.width = display->frame.width;
        c.height = display->frame.height;
        c.outcome = Choice::Outcome::Capture;
        return c;
    }
    if (mode != 1)
        return c;

    const ShareableWindow* daw = nullptr;
    double best = -1;
    for (const auto& w : content.windows) {
        if (w.layer != kLayerNormal || w.frame.width < 300 || w.frame.height < 200 || !isDaw(w.app))
            continue;
        // The factor puts windows on screen first: 400x300 on screen scores 120,000,000, while a
        // hidden 2560x1440 window scores 3,686,400. On equal scores the earlier window stays.
        const double score = w.frame.width * w.frame.height * (w.onScreen ? 1000 : 1);
        if (score > best) {
            best = score;
            daw = &w;
        }
    }
    if (!daw) {
        c.outcome = Choice::Outcome::NoDawWindow;
        c.log = "screen: no DAW window, nothing shared";
        return c;
    }
    // Given that factor, a hidden winner means in practice that no suitable DAW window is on
    // screen. The log line stays empty here.
    if (!daw->onScreen) {
        c.outcome = Choice::Outcome::NotOnScreen;
        return c;
    }
    const ScreenRect& f = daw->frame;
    const ShareableDisplay* display = nullptr;
    // The window's centre decides which display it belongs to, and the first match is kept should
    // displays overlap.
    for (const auto& d : content.displays)
        if (!display && d.frame.contains(f.x + f.width / 2, f.y + f.height / 2))
            display = &d;

    c.outcome = Choice::Outcome::Capture;
    if (display) {
        unsigned long plugins = 0;
        for (const auto& w : content.windows) {
            // This count only feeds the log line; the filter is built without it. Windows must be
            // on screen, touch the DAW window and be at least 60x40 to count, and the DAW's own
            // need a title.
            if (&w == daw || !w.onScreen || w.layer > 19 || w.frame.width < 60 || w.frame.height < 40 ||
                w.frame.intersect(f).empty())
                continue;
            if ((w.pid == daw->pid && !w.title.empty()) || hostsPlugins(w.app))
                ++plugins;
        }
        c.filter.kind = CaptureFilter::Kind::Display;
        c.filter.display = display->id;
        c.filter.displayFrame = display->frame;
        c.filter.onlyPid = daw->pid;
        // The crop is relative to the display, not the desktop. On a display starting at 1920,0
        // and 1920x1080 in size, a 1600x900 window at 2000,100 gives a crop at 80,100. Parts
        // beyond the display's edge are cut away.
        const ScreenRect part = f.intersect(display->frame);
        c.crop = {part.x - display->frame.x, part.y - display->frame.y, std::floor(part.width),
                  std::floor(part.height)};
        c.width = c.crop.width;
        c.height = c.crop.height;
        c.log = format("screen: DAW window with %lu plugin window(s), taking %.0fx%.0f", plugins, c.width, c.height);
        return c;
    }

    // Mostly off every display: the window alone, cut to its largest part on a display.
    c.filter.kind = CaptureFilter::Kind::Window;
    c.filter.window = daw->id;
    c.width = f.width;
    c.height = f.height;
    // Takes the largest visible part of at least 100x100. For a 1000x600 window at 1700,50 beside
    // a single 1920x1080 display at 0,0, the centre (2200) is off the display and the part is
    // 220x600, so the crop is 0,0,220,600 in the window's own coordinates. With no such part the
    // crop stays empty and the window is taken whole.
    double largest = 0;
    for (const auto& d : content.displays) {
        const ScreenRect part = f.intersect(d.frame);
        if (part.width >= 100 && part.height >= 100 && part.width * part.height > largest &&
            (part.width < f.width || part.height < f.height)) {
            largest = part.width * part.height;
            c.crop = {part.x - f.x, part.y - f.y, part.width, part.height};
        }
    }
    // The picture keeps the crop's shape rather than stretching it to the window's.
    if (!c.crop.empty()) {
        c.width = c.crop.width;
        c.height = c.crop.height;
    }
    c.log = format("screen: window %.0fx%.0f at %.0f,%.0f (%s), taking %.0fx%.0f", f.width, f.height, f.x, f.y,
                   "on screen", c.width, c.height);
    return c;
}
