/*
 * Turns one tick's inputs into orders in three steps: the upload level, then the plug-in's
 * departure, then the idle end of the account session. Memory between ticks is a handful of
 * fields, where a time of 0 means that no countdown runs. The steps return early, so their order
 * decides which rule wins: a quit skips the session end, and a present plug-in or a visible window
 * stops its countdown.
 */
#include "SessionLifecycle.h"

namespace rv {

SessionTickOut SessionClock::tick(const SessionTickIn& in) {
    SessionTickOut out;
    if (in.uploadLevel != lastUplink_) {
        // Getting worse or fully recovering is flashed, a partial recovery is only reported: 1 to
        // 2 flashes, 2 to 1 stays silent, 1 to 0 flashes.
        out.flashUpload = in.uploadLevel == 0 || in.uploadLevel > lastUplink_;
        out.uploadChanged = in.uploadLevel;
        lastUplink_ = in.uploadLevel;
    }
    if (!in.pluginPresent) {
        // Stamped only on the change from present to absent. An app launched without the plug-in
        // keeps 0 here and so never quits by this rule.
        if (pluginPresent_) pluginLeftAt_ = in.now;
        if (pluginLeftAt_ > 0 && in.now - pluginLeftAt_ > 4) {
            // Clearing the stamp makes the departure fire once: gone at 100, nothing at 104, fired
            // at 105, quiet after that.
            pluginLeftAt_ = 0;
            if (in.windowVisible) {
                out.startSavedSource = !in.savedSource.empty() && !in.sourceRunning && !in.appSourceWaiting;
            } else {
                out.pluginClosed = true;
                if (!in.testInstance) {
                    out.quit = true;
                    pluginPresent_ = false;
                    return out;
                }
            }
        }
    } else {
        if (!pluginPresent_) {
            out.freshSession = true;
            out.switchToPlugin = in.sourceRunning || in.appSourceWaiting;
        }
        pluginLeftAt_ = 0;
    }
    pluginPresent_ = in.pluginPresent;

    if (in.pluginPresent) {
        pluginSeen_ = true;
        pluginGoneAt_ = 0;
        return out;
    }
    if (!in.signedIn) return out;
    if (in.windowVisible) {
        pluginSeen_ = false;
        pluginGoneAt_ = 0;
        signedAt_ = in.now;
        return out;
    }
    // Once the plug-in has been seen, its absence ends the session even with listeners connected,
    // after 4 seconds. If it was not seen, the session ends only without listeners, 600 seconds
    // after signedAt_.
    if (pluginSeen_ || in.listeners == 0) {
        if (pluginGoneAt_ == 0) pluginGoneAt_ = in.now;
        if (pluginSeen_) {
            if (in.now - pluginGoneAt_ > (in.testSetup ? 1 : 4)) out.endSession = true;
        } else if (in.now - signedAt_ > (in.testSetup ? 3 : 600)) {
            out.endSession = true;
        }
        return out;
    }
    // Listeners without a plug-in count as use, so the idle time starts over on each such tick.
    pluginSeen_ = false;
    pluginGoneAt_ = 0;
    signedAt_ = in.now;
    return out;
}

void SessionClock::signedInNow(double now) {
    signedAt_ = now;
    pluginSeen_ = false;
    pluginGoneAt_ = 0;
}

const char* uploadLevelText(int32_t level) {
    switch (level) {
        case 0: return "Upload back to normal: full picture quality";
        case 1: return "Your upload is busy: lighter pictures, so the music stays smooth";
        case 2: return "Your upload is slow: fewer pictures, so the music stays smooth";
        default: return "Your upload is too slow for video: pictures paused, the music comes first";
    }
}

std::string sessionPasswordValue(const std::string& typed) {
    auto space = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    std::size_t b = 0, e = typed.size();
    while (b < e && space(static_cast<unsigned char>(typed[b]))) ++b;
    while (e > b && space(static_cast<unsigned char>(typed[e - 1]))) --e;
    std::string s = typed.substr(b, e - b);
    std::size_t chars = 0, i = 0;
    while (i < s.size()) {
        if (chars == 64) {
            s.resize(i);
            break;
        }
        // One pass takes a lead byte and its continuation bytes, so the cut falls between
        // characters: 70 two-byte letters become 64 letters in 128 bytes.
        ++chars;
        ++i;
        while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    }
    return s;
}

}  // namespace rv
