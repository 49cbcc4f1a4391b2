#include "ABControl.h"

#include <algorithm>
#include <cmath>
#include <utility>

ABControl::ABControl(Ports ports) : p_(std::move(ports)) {}

std::string ABControl::appOf(const std::string& reference) {
    return reference.rfind("app:", 0) == 0 ? reference.substr(4) : std::string();
}

bool ABControl::abPauseOn() const { return p_.readBool("ABPauseOther", true); }

void ABControl::setRefApp(const std::string& reference) {
    if (!reference.empty() && reference == p_.aSource()) {
        p_.moveAToPlugin();
        p_.log("source: moved to B; A is the plugin again");
    }
    // A hold belongs to the reference it waited for; with no step running for "" it would
    // keep listeners on A for good.
    if (holdSince_ > 0) endHold();
    refApp_ = reference;
    if (!p_.testInstance) p_.saveString("RefApp", refApp_);
    p_.refStop();
    refPid_ = 0;
    noPlayerLogged_ = false;
    if (!refApp_.empty()) {
        p_.setRefName(refApp_ == "fake" ? std::string("Test tone") : p_.appName(refApp_));
        startRef();
    } else {
        p_.exchangeSide(0);
        p_.setRefName("");
    }
}

bool ABControl::startRef() {
    if (!p_.refStart(refApp_, p_.sessionRate())) {
        p_.refStop();
        return false;
    }
    const std::string app = appOf(refApp_);
    if (!app.empty()) refPid_ = p_.firstInstance(app);
    return true;
}

bool ABControl::sideB() const {
    // The server streams B only to a signed-in producer with a reference connected; acting
    // on a request it does not honour would pause A while listeners still hear A.
    return (p_.abFlags() & 2) != 0 && p_.requestedSide() == 1 && p_.signedIn();
}

void ABControl::endHold() {
    holdSince_ = 0;
    p_.exchangeHold(false);
}

void ABControl::abTick() {
    if (refApp_.empty()) return;
    const int64_t now = p_.steadyMs();
    // The capture's own stamp is only compared with itself: its moment is taken here, on
    // the same clock as the hold.
    const int64_t mark = p_.refSoundMark();
    if (mark != lastMark_) {
        lastMark_ = mark;
        lastSoundAt_ = now;
    }
    const bool b = sideB();
    if (b != abWasB_) {
        abWasB_ = b;
        abPauseOtherSide(b);
    }
    if (holdSince_ > 0 && (!b || lastSoundAt_ > holdSince_ || now - holdSince_ > kHoldMs)) endHold();
    p_.setRefMonitor((b && holdSince_ == 0) || p_.refAlwaysLocal() ? 1.0f : 0.0f);
    const std::string a = p_.aSource();
    if (a.rfind("app:", 0) == 0) p_.setALocalMute(b ? true : !p_.aHearLocally());
    if (++ticks_ % kWatchdogSteps == 0) refWatchdog();
}

void ABControl::refWatchdog() {
    const std::string app = appOf(refApp_);
    if (app.empty()) {
        if (refApp_ == "fake" && !p_.refRunning()) startRef();
        return;
    }
    const int pid = p_.firstInstance(app);
    if (pid == 0) {
        if (p_.refRunning()) {
            p_.refStop();
            p_.log("reference: the app closed; waiting for it");
        }
        return;
    }
    const char* reason = nullptr;
    if (!p_.refRunning()) {
        reason = "starting";
    } else if (pid != refPid_) {
        reason = "the app restarted";
    } else if (p_.defaultOutput() != p_.refTapOut()) {
        reason = "the Mac's sound output changed";
    } else if (std::fabs(p_.refOutRate() - p_.sessionRate()) > 0.5) {
        reason = "the session's sample rate changed";
    }
    if (!reason) return;
    p_.refStop();
    const bool ok = startRef();
    p_.log("reference: " + p_.appName(refApp_) + (ok ? " connected" : " could not connect") + " (" + reason +
           ")");
}

void ABControl::abPauseOtherSide(bool toB) {
    const std::string side = toB ? "B" : "A";
    if (!abPauseOn()) {
        p_.log("A/B: switched to " + side + " (Pause the Other Side is off: nothing paused)");
        return;
    }
    const std::string bApp = appOf(refApp_);
    std::string aApp = p_.pluginPresent() ? std::string() : appOf(p_.aSource());
    if (aApp == bApp) aApp.clear();
    // A DAW is never driven; an app without a remote-control player can still be captured,
    // it just cannot be paused or played (said once per reference).
    auto drive = [this](const std::string& app, bool play) {
        if (app.empty() || p_.isDaw(app)) return;
        if (!p_.hasPlayer(app)) {
            if (!noPlayerLogged_) {
                noPlayerLogged_ = true;
                p_.log("A/B: " + app + " has no MPRIS player; it is not paused or played");
            }
            return;
        }
        p_.control(app, play);
    };
    if (toB) {
        drive(aApp, false);
        drive(bApp, true);
    } else {
        drive(bApp, false);
        drive(aApp, true);
    }
    if (toB && !bApp.empty() && !p_.isDaw(bApp) && p_.hasPlayer(bApp)) {
        holdSince_ = std::max<int64_t>(p_.steadyMs(), 1);
        p_.exchangeHold(true);
    }
    p_.log("A/B: " + side + " (the other side's app paused, the DAW keeps running)");
}

bool ABControl::toggleABPause() {
    const bool on = !abPauseOn();
    p_.saveBool("ABPauseOther", on);
    return on;
}

void ABControl::toggleAB() {
    if ((p_.abFlags() & 2) == 0) return;
    p_.exchangeSide(p_.requestedSide() == 1 ? 0 : 1);
}

bool ABControl::toggleRefLocal() {
    const bool on = !p_.refAlwaysLocal();
    p_.setRefAlwaysLocal(on);
    if (!p_.testInstance) p_.saveBool("RefAlwaysLocal", on);
    return on;
}

bool ABControl::toggleABClient() {
    const bool was = p_.flipMaySwitch();
    if (!p_.testInstance) p_.saveBool("ABClientOff", was);
    return !was;
}
