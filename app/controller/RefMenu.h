// The "Reference (B)" submenu: "None", the apps that can be captured (a DAW left out while
// the plug-in is connected), a waiting row for a chosen app that is not playing yet, and
// the "Always Play the Reference on This Mac" toggle with its note. Rebuilt each time the
// menu opens.
#pragma once

#include <functional>
#include <string>
#include <vector>

class QMenu;

struct RefMenu {
    struct App {
        std::string bundle;  // the app identity
        std::string name;
        bool playing = false;
        bool hasPlayer = true;  // it answers remote control (pause and play)
    };
    std::string refApp;    // "" none, "app:<identity>", "fake"
    std::string refName;   // the display name of refApp ("" for "fake")
    std::string aSource;   // the A source's uid
    std::vector<App> apps;
    bool pluginPresent = false;
    bool refAlwaysLocal = false;
    std::function<bool(const std::string&)> isDaw;
    std::function<void(const std::string& reference)> choose;
    std::function<void()> toggleRefLocal;

    void fill(QMenu* menu) const;
};
