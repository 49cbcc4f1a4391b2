// The controller's side of talkback and the listeners: the studio microphone follows the
// listener count, an online share nobody listens to stops after 30 minutes, and the rows of
// the microphone, voice output and listener-mute submenus.
#pragma once

#include "MenuRow.h"
#include "SourceCatalog.h"
#include "StreamStatus.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class MicFollower {
public:
    struct Hooks {
        std::function<void(bool on)> setMicOn;
        std::function<bool()> startMicMuted;
        std::function<void(const std::string&)> log;
        std::function<void()> stopShare;
        std::function<void(const QString& text, double seconds)> flash;
        std::function<double()> nowSeconds;  // monotonic
    };
    explicit MicFollower(Hooks hooks) : _h(std::move(hooks)) {}
    // One 50 Hz step after the sharing flag and caches: n listeners, whether a share child runs.
    void step(int32_t listeners, bool shareChildRuns);
    int32_t seenListeners() const { return _micListeners; }

private:
    Hooks _h;
    int32_t _micListeners = 0;
    double _shareIdleSince = 0;
};

// "Mute a Listener": one row per person, tag id*2+1 to mute, id*2 to unmute.
std::vector<MenuRow> peopleRows(const std::vector<StreamStatus::Mic>& people);
// "Which Microphone" for the current setting ("", a UID, or "<uid>|in=<n>").
std::vector<MenuRow> micRows(const SourceSnapshot& catalog, const std::string& setting);
// "Listener Voices Play On" for the current setting ("", a UID, or "<uid>|out=<c>").
std::vector<MenuRow> outRows(const SourceSnapshot& catalog, const std::string& setting);
// The notice when someone joins with n listening.
QString joinNotice(int32_t listening);
