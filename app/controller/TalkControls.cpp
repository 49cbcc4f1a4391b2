/*
 * Turns the listener count into microphone and sharing actions, and device and listener lists into
 * menu rows. MicFollower keeps the previous count and the start of the idle time between steps, so
 * it acts on changes rather than on levels. The row builders hold no state: a tick comes from
 * comparing each row's stored value with the current setting.
 */
#include "TalkControls.h"

#include "RvT.h"

#include <cstdlib>

void MicFollower::step(int32_t n, bool shareChildRuns) {
    // Only the change to or from zero touches the microphone. Going from 1 to 3 listeners does
    // nothing here, so a microphone switched by hand in between keeps its state.
    if (n == 0 && _micListeners > 0) {
        _h.setMicOn(false);
        _h.log("talkback: everyone left, studio mic off");
    } else if (n > 0 && _micListeners == 0) {
        if (_h.startMicMuted()) {
            _h.log("talkback: a listener joined, studio mic stays muted (setting)");
        } else {
            _h.setMicOn(true);
            _h.log("talkback: a listener joined, studio mic on");
        }
    }
    // Stored after both tests above, which need the count of the previous step.
    _micListeners = n;
    // A listener or a missing share child restarts the idle count, so the 30 minutes must pass
    // without a break.
    if (n > 0 || !shareChildRuns) {
        _shareIdleSince = 0;
        return;
    }
    const double now = _h.nowSeconds();
    if (_shareIdleSince == 0) {
        // A clock reading of exactly 0 would never start the count.
        _shareIdleSince = now > 0 ? now : 1e-9;
    } else if (now - _shareIdleSince > 1800) {
        // Cleared before the stop, so a child still running at the next step begins a new count
        // instead of being stopped again at each step.
        _shareIdleSince = 0;
        _h.log("share: nobody listened for 30 minutes, stopping Share Online");
        _h.stopShare();
        _h.flash(RvT("Share Online stopped: nobody listened for 30 minutes"), 8);
    }
}

std::vector<MenuRow> peopleRows(const std::vector<StreamStatus::Mic>& people) {
    std::vector<MenuRow> rows;
    if (people.empty()) {
        rows.push_back(MenuRow::header(RvT("Nobody is listening yet")));
        return rows;
    }
    for (const StreamStatus::Mic& p : people) {
        const int id = std::atoi(p.id.c_str());
        const size_t colon = p.id.find(':');
        const bool muted = colon != std::string::npos && p.id.substr(colon + 1) == "1";
        // Names are plain text; a placeholder such as "Guest" is shown translated.
        MenuRow row = MenuRow::item("person", RvT(QString::fromStdString(p.name)), "menuMute");
        // The lowest bit carries the mute state a click asks for. An id of "12:1" is muted and
        // gives 24, "12:0" gives 25; atoi stops at the colon, and an id without one counts as
        // unmuted.
        row.tag = id * 2 + (muted ? 0 : 1);
        row.checked = muted;
        rows.push_back(row);
    }
    rows.push_back(MenuRow::header(RvT("Ticked = muted. Click a name to switch.")));
    return rows;
}

std::vector<MenuRow> micRows(const SourceSnapshot& catalog, const std::string& setting) {
    std::vector<MenuRow> rows;
    MenuRow def = MenuRow::item("default", RvT("System Default"), "chooseMic");
    def.checked = setting.empty();
    rows.push_back(def);
    for (const CatalogDevice& d : catalog.inputs) {
        MenuRow row = MenuRow::item("mic", QString::fromStdString(d.name), "chooseMic");
        row.data = QString::fromStdString(d.uid);
        row.checked = d.uid == setting;
        if (d.channels.size() > 2) {
            // The device row only opens the submenu; its channel rows carry the action instead.
            row.action.clear();
            row.submenu = true;
            for (size_t n = 1; n <= d.channels.size(); ++n) {
                const std::string& name = d.channels[n - 1];
                MenuRow ch = MenuRow::item("micChannel", QString::fromStdString("Input " + std::to_string(n) + (name.empty() ? "" : "  ·  " + name)),
                                           "chooseMic");
                ch.data = QString::fromStdString(d.uid + "|in=" + std::to_string(n));
                ch.checked = ch.data.toStdString() == setting;
                // A chosen channel also ticks its device, whose bare UID does not equal a setting
                // such as "<uid>|in=3".
                row.checked = row.checked || ch.checked;
                row.rows.push_back(ch);
            }
        }
        rows.push_back(row);
    }
    return rows;
}

std::vector<MenuRow> outRows(const SourceSnapshot& catalog, const std::string& setting) {
    std::vector<MenuRow> rows;
    MenuRow def = MenuRow::item("default", RvT("System Default"), "chooseOut");
    def.checked = setting.empty();
    rows.push_back(def);
    for (const CatalogDevice& d : catalog.outputs) {
        MenuRow row = MenuRow::item("out", QString::fromStdString(d.name), "chooseOut");
        row.data = QString::fromStdString(d.uid);
        row.checked = d.uid == setting;
        if (d.outputs > 2) {
            row.action.clear();
            row.submenu = true;
            // Steps through stereo pairs by their first output: six outputs give rows for 1, 3 and
            // 5, and that number goes into the setting.
            for (int c = 1; c + 1 <= d.outputs; c += 2) {
                MenuRow pair = MenuRow::item("outPair", fillPattern(RvT("Outputs %d–%d"), {QString::number(c), QString::number(c + 1)}),
                                             "chooseOut");
                pair.data = QString::fromStdString(d.uid + "|out=" + std::to_string(c));
                pair.checked = pair.data.toStdString() == setting;
                row.checked = row.checked || pair.checked;
                row.rows.push_back(pair);
            }
        }
        rows.push_back(row);
    }
    return rows;
}

QString joinNotice(int32_t listening) {
    if (listening == 1) return RvT("Someone joined · 1 listening");
    return fillPattern(RvT("Someone joined · %d listening"), {QString::number(listening)});
}
