/*
 * Turns a snapshot of visits into a readable summary, shows it in an alert, and opens the help and
 * account pages. showHistory takes the snapshot and the clock once and passes both to historyText,
 * so all figures refer to the same moment and the copied text equals the shown one.
 * openAccountPage may finish later, in the reply to an accounts call, and falls back to the plain
 * page when no usable code arrives.
 */
#include "History.h"

#include "MeetingText.h"
#include "RvT.h"

#include <QDateTime>

#include <algorithm>
#include <map>

namespace rv {

QString durationText(double seconds) {
    // Fractions are cut off, not rounded: 65.9 gives "1:05" and 3725 gives "1:02:05". A NaN fails
    // the comparison and counts as 0.
    const long s = seconds > 0 ? long(seconds) : 0;
    if (s < 3600) return QString::asprintf("%ld:%02ld", s / 60, s % 60);
    return QString::asprintf("%ld:%02ld:%02ld", s / 3600, (s / 60) % 60, s % 60);
}

QString historyText(const HistorySnapshot& s, std::int64_t nowMs, const QTimeZone& zone) {
    if (s.start == 0) return RvT("Nobody has joined yet.");
    const auto hhmm = [&](std::int64_t ms) { return meeting::format(ms / 1000, zone, QStringLiteral("HH:mm")); };
    // While the session runs, s.end is at best the latest leave so far, so the elapsed time is
    // measured to nowMs instead.
    const std::int64_t until = s.running ? nowMs : s.end;
    QString text = meeting::fill(RvT("Started %@ · %@ %@\n\n"),
                                 {hhmm(s.start), s.running ? RvT("running for") : RvT("lasted"),
                                  durationText(double(until - s.start) / 1000.0)});

    struct Line {
        QString name;
        std::int64_t firstJoin = 0;
        std::int64_t totalMs = 0;
        bool here = false;
    };
    std::vector<Line> lines;
    // Maps a name to its index in lines. An index stays valid when push_back reallocates the
    // vector, and lines itself keeps the order of first appearance.
    std::map<QString, size_t> byName;
    for (const HistorySnapshot::Visit& v : s.visits) {
        QString name = QString::fromUtf8(v.name.data(), qsizetype(v.name.size()));
        // The replacement comes before the lookup, so all nameless visitors share one line.
        if (name.isEmpty()) name = RvT("Guest");
        auto [it, fresh] = byName.emplace(name, lines.size());
        if (fresh) lines.push_back({name, v.joined, 0, false});
        Line& line = lines[it->second];
        const std::int64_t end = v.left ? v.left : nowMs;
        // Visits under one name are summed, not merged: 10:00 to 10:10 and 10:05 to 10:15 give 20
        // minutes. The clamp keeps a visit that ends before it began, as after a clock change,
        // from reducing the total.
        line.totalMs += std::max<std::int64_t>(0, end - v.joined);
        line.here = line.here || v.left == 0;
    }
    for (const Line& line : lines) {
        text += meeting::fill(RvT("%@ · joined %@ · %@%@\n"),
                              {line.name, hhmm(line.firstJoin), durationText(double(line.totalMs) / 1000.0),
                               line.here ? RvT(" (here now)") : QString()});
    }
    return text;
}

bool isHandoffCode(const std::string& code) {
    return code.size() == 32 &&
           std::all_of(code.begin(), code.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

History::History(Options options) : o_(std::move(options)) {
    if (!o_.localZone.isValid()) o_.localZone = meeting::localZone();
}

void History::showHistory() {
    const HistorySnapshot snapshot = o_.readVisits ? o_.readVisits() : HistorySnapshot{};
    const std::int64_t now = o_.nowMs ? o_.nowMs() : QDateTime::currentMSecsSinceEpoch();
    const QString text = historyText(snapshot, now, o_.localZone);
    // Names come from listeners: the alert shows them as plain text, never as markup.
    const MeetingAlert alert{RvT("Session history"), text, {QStringLiteral("OK"), RvT("Copy")}};
    // The answer is the index into the button list above, so 1 means Copy; reordering the buttons
    // would change what the test below does.
    const int choice = o_.alert ? o_.alert(alert) : runMeetingAlert(alert);
    if (choice == 1 && o_.setClipboard) o_.setClipboard(text);
}

void History::openHelp() {
    if (o_.openUrl) o_.openUrl(QUrl(o_.supportPage));
}

void History::openAccountPage() {
    const std::string token = o_.token ? o_.token() : std::string();
    // A hand-off needs a token, the default service and an accounts callback. With the override
    // set no page is opened at all, since accountPage does not belong to that service.
    if (token.empty() || o_.apiOverride || !o_.accounts) {
        if (!o_.apiOverride && o_.openUrl) o_.openUrl(QUrl(o_.accountPage));
        return;
    }
    // The weak pointer expires when this History is destroyed. The reply tests it before using any
    // member, because this would then dangle.
    std::weak_ptr<char> alive = alive_;
    o_.accounts("handoff", {{"token", token}}, [this, alive](const nlohmann::json& reply, bool ok) {
        if (alive.expired() || !o_.openUrl) return;
        std::string code;
        if (ok && reply.is_object()) {
            const auto okIt = reply.find("ok");
            const auto codeIt = reply.find("code");
            if (okIt != reply.end() && okIt->is_boolean() && okIt->get<bool>() && codeIt != reply.end() &&
                codeIt->is_string()) {
                code = codeIt->get<std::string>();
            }
        }
        // A failed call, a refusal or a missing field leaves code empty, which fails this check
        // too. Only a code of plain hex digits reaches the URL, so it cannot add parameters or a
        // fragment.
        if (isHandoffCode(code)) {
            o_.openUrl(QUrl(o_.accountPage + QStringLiteral("?h=") + QString::fromStdString(code)));
        } else {
            o_.openUrl(QUrl(o_.accountPage));
        }
    });
}

}  // namespace rv
