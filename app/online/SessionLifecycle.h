// The once-a-second follow-up of the DAW session: upload level notices, the plug-in coming
// and going (fresh session, source switch, quit when no window shows), and the end of the
// account session when nobody uses the app any more. Pure rules over a tick's inputs; the
// controller carries out what a tick returns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace rv {

struct SessionTickIn {
    double now = 0;  // seconds since 1970
    int32_t uploadLevel = 0;
    bool pluginPresent = false;
    bool signedIn = false;  // a token, or an offline sign-in
    bool windowVisible = false;
    int32_t listeners = 0;
    bool sourceRunning = false;    // the A source runs
    bool appSourceWaiting = false;  // an app source waits to start
    std::string savedSource;        // the saved sourceDevice ("" in a test instance)
    bool testInstance = false;
    bool testSetup = false;  // RUVOSTREAM_API set: short session-end times
};

struct SessionTickOut {
    std::optional<int32_t> uploadChanged;  // log "upload: level %d"
    bool flashUpload = false;              // and flash its text
    bool freshSession = false;
    bool switchToPlugin = false;   // source "" unsaved, flash and log
    bool startSavedSource = false;  // back to the standalone's source
    bool pluginClosed = false;      // pictures off, log; quit unless a test instance
    bool quit = false;
    bool endSession = false;
};

class SessionClock {
public:
    explicit SessionClock(double launchedAt) : signedAt_(launchedAt) {}
    SessionTickOut tick(const SessionTickIn& in);
    // A sign-in just happened: the idle clock starts again.
    void signedInNow(double now);

    double signedAt() const { return signedAt_; }
    bool pluginSeen() const { return pluginSeen_; }

private:
    int32_t lastUplink_ = 0;
    bool pluginPresent_ = false;
    double pluginLeftAt_ = 0;
    bool pluginSeen_ = false;
    double pluginGoneAt_ = 0;
    double signedAt_ = 0;
};

// The upload level's notice (levels 0 to 3).
const char* uploadLevelText(int32_t level);

// The session password dialog's value: trimmed of white space and line breaks, at most 64
// characters (code points).
std::string sessionPasswordValue(const std::string& typed);

}  // namespace rv
