// The A/B control of player apps: the reference (B) capture and its watchdog, and the
// 50 Hz step that makes the players and the producer's monitoring follow the server's side.
// It pauses the app of the side that was left and plays the other, holds listeners on A
// while a player starts, and mutes a captured A app locally while B is on.
//
// Main thread only. Everything it reads or drives goes through Ports, so the rules can be
// run against fakes; player calls themselves are queued elsewhere (MprisPlayers).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

class ABControl {
public:
    struct Ports {
        // The server (atomics shared with its loop).
        std::function<int32_t()> abFlags;            // bit 0 B applied, bit 1 reference connected
        std::function<int32_t()> requestedSide;      // 0 A, 1 B
        std::function<int32_t(int32_t)> exchangeSide;  // returns the old side
        std::function<bool()> signedIn;              // the server streams B only then
        std::function<bool(bool)> exchangeHold;      // the reference hold flag
        std::function<bool()> flipMaySwitch;  // listeners may switch; returns the value before
        std::function<void(const std::string&)> setRefName;  // under the model's mutex
        std::function<double()> sessionRate;
        std::function<bool()> pluginPresent;
        // The A source.
        std::function<std::string()> aSource;  // its uid while it runs, else ""
        std::function<bool()> aHearLocally;
        std::function<void(bool)> setALocalMute;
        std::function<void()> moveAToPlugin;   // the A source becomes the plug-in, remembered
        // The B capture: start with role 1, the session's rate, not heard locally, monitor on.
        std::function<bool(const std::string& ref, double rate)> refStart;
        std::function<void()> refStop;
        std::function<bool()> refRunning;
        std::function<std::string()> refTapOut;
        std::function<double()> refOutRate;
        std::function<int64_t()> refSoundMark;  // changes whenever the reference sounds
        std::function<void(float)> setRefMonitor;
        // Apps and the sound output.
        std::function<int(const std::string& identity)> firstInstance;  // process id, 0 none
        std::function<std::string()> defaultOutput;
        std::function<std::string(const std::string& reference)> appName;
        std::function<bool(const std::string& identity)> isDaw;
        // Player apps: whether one answers remote control, and the queued command.
        std::function<bool(const std::string& identity)> hasPlayer;
        std::function<void(const std::string& identity, bool play)> control;
        // User defaults; `save` is false in a test instance for the keys it does not keep.
        std::function<bool(const std::string& key, bool fallback)> readBool;
        std::function<void(const std::string& key, bool value)> saveBool;
        std::function<void(const std::string& key, const std::string& value)> saveString;
        // The producer hears the reference on both sides (kept by the controller).
        std::function<bool()> refAlwaysLocal;
        std::function<void(bool)> setRefAlwaysLocal;
        bool testInstance = false;
        // One monotonic clock for the hold and every "since".
        std::function<int64_t()> steadyMs;
        std::function<void(const std::string&)> log;
    };

    static constexpr int64_t kHoldMs = 2000;
    static constexpr int kWatchdogSteps = 100;

    explicit ABControl(Ports ports);

    void setRefApp(const std::string& reference);
    bool startRef();
    void abTick();
    void abPauseOtherSide(bool toB);
    bool abPauseOn() const;

    // The menu's toggles; each returns the new state for the row's tick.
    bool toggleABPause();
    void toggleAB();
    bool toggleRefLocal();
    bool toggleABClient();

    const std::string& refApp() const { return refApp_; }
    bool holding() const { return holdSince_ > 0; }
    int refPid() const { return refPid_; }

    // "app:<identity>" -> "<identity>", else "".
    static std::string appOf(const std::string& reference);

private:
    bool sideB() const;
    void endHold();
    void refWatchdog();

    Ports p_;
    std::string refApp_;
    int refPid_ = 0;
    bool abWasB_ = false;
    int64_t holdSince_ = 0;    // steady ms (never 0 while a hold runs)
    int64_t lastMark_ = 0;     // the reference's sound mark last seen
    int64_t lastSoundAt_ = 0;  // steady ms at which a new sound mark was seen
    int ticks_ = 0;
    bool noPlayerLogged_ = false;
};
