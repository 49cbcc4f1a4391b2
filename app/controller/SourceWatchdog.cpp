#include "SourceWatchdog.h"

void SourceWatchdog::chosen(const std::string& wantApp, const SourceSnapshot& catalog, int firstInstance) {
    // The watch compares with the catalog's process id, so that one is kept when known.
    const CatalogApp* app = wantApp.size() > 4 ? catalog.app(wantApp.substr(4)) : nullptr;
    _wantPid = app && app->pid != 0 ? app->pid : firstInstance;
}

void SourceWatchdog::tick(const std::string& wantApp, const SourceSnapshot& catalog, bool wantMute) {
    if (wantApp.empty() || !catalog.filled) return;
    const std::string bundle = wantApp.substr(4);
    const CatalogApp* app = catalog.app(bundle);
    if (!app) {
        if (_cap.runs()) {
            _cap.stop();
            _log("source: the app closed; waiting for it");
        }
        return;
    }
    const int64_t now = _nowMs();
    std::string reason;
    if (!_cap.runs()) {
        reason = "starting";
    } else if (app->pid != _wantPid) {
        reason = "the app restarted";
    } else if (catalog.defaultOutput != _cap.tapOut()) {
        reason = "the Mac's sound output changed";
    } else if (wantMute != _cap.tapMuted() && now >= _muteRetryAt) {
        if (!_cap.setLocalMute(wantMute)) {
            // Restarting does not mend a mute the sound server refuses: after the third
            // failure in a row wait a minute between tries, and say so once.
            if (++_muteFailures == 3) _log("source: play-on-this-Mac keeps failing for " + app->name + "; retrying every minute");
            if (_muteFailures >= 3) {
                _muteRetryAt = now + 60000;
                return;
            }
            reason = "play-on-this-Mac changed";
        } else {
            _muteFailures = 0;
        }
    }
    if (reason.empty() && now - _cap.lastTapMs() > 2500 && app->playing) reason = "no sound arriving";
    if (reason.empty()) return;
    _cap.stop();
    const bool ok = _cap.start(wantApp);
    if (ok) _wantPid = app->pid;
    _log("source: " + app->name + " " + (ok ? "reconnected" : "could not reconnect") + " (" + reason + ")");
}
