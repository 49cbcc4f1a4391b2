// Keeps an app source alive while the captured app quits, restarts, moves its sound to
// another output or stops delivering: every 2 seconds it compares the running capture with
// the catalog and captures again when they differ, logging each attempt.
#pragma once

#include "SourceCatalog.h"

#include <cstdint>
#include <functional>
#include <string>

class SourceWatchdog {
public:
    // The capture the watchdog keeps; DeviceSource in the app.
    struct Capture {
        std::function<bool()> runs;
        std::function<void()> stop;
        std::function<bool(const std::string& source)> start;
        std::function<std::string()> tapOut;
        std::function<bool()> tapMuted;
        std::function<bool(bool mute)> setLocalMute;
        std::function<int64_t()> lastTapMs;
    };
    SourceWatchdog(Capture capture, std::function<void(const std::string&)> log, std::function<int64_t()> steadyMs)
        : _cap(std::move(capture)), _log(std::move(log)), _nowMs(std::move(steadyMs)) {}

    // One watch: wantApp is "app:<identity>" or "" (nothing to keep); wantMute whether
    // the captured app is to be silent here.
    void tick(const std::string& wantApp, const SourceSnapshot& catalog, bool wantMute);
    // The producer chose wantApp and its capture was started outside the watch: the
    // instance captured is the one the catalog lists (else firstInstance, 0 when none
    // runs), so the next watch does not take it for a restarted app.
    void chosen(const std::string& wantApp, const SourceSnapshot& catalog, int firstInstance);

private:
    Capture _cap;
    std::function<void(const std::string&)> _log;
    std::function<int64_t()> _nowMs;
    int _wantPid = 0;  // the captured instance's process id (0: it did not run at the start)
    // A local mute that keeps failing restarts at most once per back-off period.
    int _muteFailures = 0;
    int64_t _muteRetryAt = 0;
};
