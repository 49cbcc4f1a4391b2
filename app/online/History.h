// The session history text and dialog, the help page and the account page opened signed in
// through a one-time hand-off code. Main thread only; the visits, the accounts call, the
// browser and the alert come through the options.
#pragma once

#include "MeetingAlert.h"

#include <QString>
#include <QTimeZone>
#include <QUrl>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace rv {

// One copy of the server's visit record, taken under its visits mutex.
struct HistorySnapshot {
    struct Visit {
        std::string name;        // UTF-8, may be empty
        std::int64_t joined = 0;  // ms since 1970
        std::int64_t left = 0;    // 0: still here
    };
    bool running = false;
    std::int64_t start = 0;  // ms since 1970; 0: no session yet
    std::int64_t end = 0;
    std::vector<Visit> visits;
};

// The copy made from the server's visit list (any type with name, joined and left) and its
// start, inside the caller's hold of the visits mutex: the session runs while a visit is open,
// and ended with the last leave.
template <class Visits>
HistorySnapshot historySnapshot(const Visits& visits, std::int64_t start) {
    HistorySnapshot s;
    s.start = start;
    for (const auto& v : visits) {
        s.visits.push_back({v.name, v.joined, v.left});
        if (v.left == 0) s.running = true;
        if (v.left > s.end) s.end = v.left;
    }
    return s;
}

// Seconds as "m:ss" below an hour, else "h:mm:ss"; negative counts as 0.
QString durationText(double seconds);
// The history dialog's text at nowMs, times in the zone.
QString historyText(const HistorySnapshot& s, std::int64_t nowMs, const QTimeZone& zone);
// A hand-off code fit to put in a URL: exactly 32 lowercase hex digits.
bool isHandoffCode(const std::string& code);

class History {
public:
    using Fields = std::vector<std::pair<std::string, std::string>>;
    using Reply = std::function<void(const nlohmann::json& reply, bool ok)>;

    struct Options {
        std::function<HistorySnapshot()> readVisits;
        std::function<std::int64_t()> nowMs;  // empty: the system clock
        QTimeZone localZone;                  // invalid: the system's
        std::function<int(const MeetingAlert&)> alert;  // empty: a modal message box
        std::function<void(const QString&)> setClipboard;
        std::function<void(const QUrl&)> openUrl;
        // One accounts web service call: the action, its other fields, and the reply later on
        // the main thread.
        std::function<void(const std::string& action, const Fields& fields, Reply done)> accounts;
        std::function<std::string()> token;  // the account token, "" when none
        bool apiOverride = false;            // RUVOSTREAM_API set
        QString accountPage;                 // the plain account page
        QString supportPage;
    };

    explicit History(Options options);

    void showHistory();
    void openHelp();
    void openAccountPage();

private:
    Options o_;
    std::shared_ptr<char> alive_ = std::make_shared<char>(0);
};

}  // namespace rv
