/*
 * Keeps the bookings as one list, held in the settings as JSON text or in memory for a test
 * instance or when there are no settings. An edit reads the whole list, changes its copy and
 * writes it back sorted by start, then runs meetingTick. That method alone decides which meeting
 * is in force and passes its code, or the usual password, to setSessionPassword. meetingOn_
 * remembers the last decision, so the callbacks run only on a change. Nothing here starts a timer:
 * a meeting opens or ends only when meetingTick is next called.
 */
#include "MeetingBook.h"

#include "AppPaths.h"
#include "IcsCalendar.h"
#include "RvT.h"
#include "Settings.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>

namespace rv {

MeetingBook::MeetingBook(Options options) : o_(std::move(options)) {
    local_ = o_.localZone.isValid() ? o_.localZone : meeting::localZone();
    if (o_.testInstance && !o_.testMeeting.isEmpty()) {
        Meeting m;
        m.code = o_.testMeeting;
        m.client = QStringLiteral("Test");
        // Started a minute ago and an hour long, so the first tick finds it open and it stays so
        // for another 59 minutes. Until that tick the password is untouched.
        m.start = now() - 60;
        m.mins = 60;
        memory_.push_back(m);
    }
}

std::int64_t MeetingBook::now() const {
    return o_.now ? o_.now() : QDateTime::currentSecsSinceEpoch();
}

QString MeetingBook::toJson(const QList<Meeting>& list) {
    QJsonArray array;
    for (const Meeting& m : list) {
        QJsonObject o{{"code", m.code}, {"client", m.client}, {"email", m.email},
                      {"start", qint64(m.start)}, {"mins", m.mins}, {"zone", m.zone}};
        array.append(o);
    }
    return QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Compact));
}

QList<Meeting> MeetingBook::fromJson(const QString& text) {
    QList<Meeting> list;
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8());
    // Text that does not parse, or whose top level is not an array, gives an empty list rather
    // than an error.
    if (!doc.isArray()) return list;
    for (const QJsonValue& v : doc.array()) {
        const QJsonObject o = v.toObject();
        Meeting m;
        m.code = o.value("code").toString();
        // The code names the calendar file and becomes the session password: a record whose
        // code is not one we could have made is not a meeting.
        if (!meeting::isCode(m.code) || !o.value("start").isDouble() || !o.value("mins").isDouble()) continue;
        m.client = meeting::cleanClient(o.value("client").toString());
        m.email = meeting::cleanEmail(o.value("email").toString());
        // JSON numbers are doubles; present-day seconds lie far below 2^53, so none are lost on
        // the way through.
        m.start = std::int64_t(o.value("start").toDouble());
        m.mins = o.value("mins").toInt();
        // toInt() gives 0 for a fraction such as 30.5, so that record is dropped here too. The
        // longest length kept is 1440 minutes.
        if (m.mins <= 0 || m.mins > 24 * 60) continue;
        m.zone = o.value("zone").toString();
        list.push_back(m);
    }
    return list;
}

QList<Meeting> MeetingBook::meetings() const {
    if (o_.testInstance || !o_.settings) return memory_;
    return fromJson(QString::fromStdString(o_.settings->stringOr("Meetings", "")));
}

void MeetingBook::saveMeetings(QList<Meeting> list) {
    // The order matters beyond display: meetingTick takes the first match, so of two open meetings
    // the earlier start wins. Equal starts keep their booking order.
    std::stable_sort(list.begin(), list.end(), [](const Meeting& a, const Meeting& b) { return a.start < b.start; });
    if (o_.testInstance || !o_.settings) {
        memory_ = list;
        return;
    }
    o_.settings->set("Meetings", toJson(list).toStdString());
}

std::optional<Meeting> MeetingBook::meetingWithCode(const QString& code) const {
    for (const Meeting& m : meetings()) {
        if (m.code == code) return m;
    }
    return std::nullopt;
}

// Codes are not checked for duplicates. The tick lets a meeting that starts within 15 minutes take
// over the password now.
void MeetingBook::addMeeting(const Meeting& m) {
    QList<Meeting> list = meetings();
    list.push_back(m);
    saveMeetings(list);
    meetingTick();
}

// Cancelling the meeting in force also ends it: the tick no longer finds its code in the list and
// goes back to the usual password, unless another meeting is open.
void MeetingBook::cancelMeeting(const QString& code) {
    QList<Meeting> list = meetings();
    list.erase(std::remove_if(list.begin(), list.end(), [&](const Meeting& m) { return m.code == code; }), list.end());
    saveMeetings(list);
    meetingTick();
}

QString MeetingBook::baseLink() const { return o_.baseLink ? o_.baseLink() : QString(); }

QString MeetingBook::meetingLink(const Meeting& m) const { return meeting::meetingLink(m, baseLink()); }

QString MeetingBook::meetingWhen(const Meeting& m, bool longText) const {
    return meeting::meetingWhen(m, longText, local_);
}

QString MeetingBook::meetingWhen(const Meeting& m, bool longText, const QTimeZone& zone) const {
    return meeting::meetingWhen(m, longText, zone.isValid() ? zone : local_);
}

QString MeetingBook::inviteFor(const Meeting& m) const { return meeting::inviteFor(m, meetingLink(m), local_); }

QString MeetingBook::emailUrl(const Meeting& m) const { return meeting::emailUrl(m, inviteFor(m), local_); }

void MeetingBook::emailInvite(const Meeting& m) {
    // The text is already percent-encoded, so it is parsed strictly, without QUrl's tolerant
    // repairs.
    if (o_.openUrl) o_.openUrl(QUrl(emailUrl(m), QUrl::StrictMode));
}

std::filesystem::path MeetingBook::calendarFile(const Meeting& m) const {
    // A valid code holds only lower-case letters and digits, so no separator or dot can lead the
    // file name out of calendarDir. An empty path means there is no file to write.
    if (!meeting::isCode(m.code) || o_.calendarDir.empty()) return {};
    return o_.calendarDir / ("Session " + m.code.toStdString() + ".ics");
}

bool MeetingBook::addToCalendar(const Meeting& m) {
    const std::filesystem::path file = calendarFile(m);
    if (file.empty()) return false;
    std::error_code ec;
    // The error code keeps this from throwing. It is not looked at, because a missing folder shows
    // up as a failed write below.
    std::filesystem::create_directories(o_.calendarDir, ec);
    const QString text = ics::calendarText(m, now(), meetingLink(m), inviteFor(m));
    if (!writePrivateFileAtomically(file, text.toStdString())) return false;
    if (o_.openUrl) o_.openUrl(QUrl::fromLocalFile(QString::fromStdString(file.string())));
    return true;
}

QString MeetingBook::usualPassword() const {
    if (o_.testInstance) return o_.testPassword;
    return o_.settings ? QString::fromStdString(o_.settings->stringOr("SessionPassword", "")) : QString();
}

// Sorts out old meetings and picks the current one in a single pass. A meeting at 14:00 for 60
// minutes opens at 13:45, ends at 15:00, may linger until 18:00 and is deleted once more than 48
// hours have passed since its end.
void MeetingBook::meetingTick() {
    const std::int64_t t = now();
    const QList<Meeting> list = meetings();
    QList<Meeting> kept;
    std::optional<Meeting> current;
    bool dropped = false;
    for (const Meeting& m : list) {
        const std::int64_t end = m.start + std::int64_t(m.mins) * 60;
        if (t - end > kDeletedAfter) {
            dropped = true;
            continue;
        }
        kept.push_back(m);
        if (current) continue;
        const bool open = m.start - kOpensBefore <= t && t < end;
        // Only the meeting already in force can linger, and only while someone is connected. One
        // tick without listeners after the end closes it for good, as meetingOn_ then no longer
        // holds its code.
        const bool lingering = meetingOn_ && m.code == *meetingOn_ && end <= t && t < end + kStaysAfter &&
                               o_.listenerCount && o_.listenerCount() > 0;
        if (open || lingering) current = m;
    }
    // Written only when something was removed, so an ordinary tick leaves the settings alone.
    if (dropped) saveMeetings(kept);

    const std::optional<QString> code = current ? std::optional<QString>(current->code) : std::nullopt;
    // With no meeting before or now, both are empty and nothing is set: a first tick without a
    // meeting does not apply the usual password.
    if (code == meetingOn_) return;
    // Stored before the callbacks run, so one that asks for meetingOn() or ticks again sees the
    // new state.
    meetingOn_ = code;
    if (o_.setSessionPassword) o_.setSessionPassword((code ? *code : usualPassword()).toStdString());
    if (!o_.flash) return;
    if (code) {
        const QString who = current->client.isEmpty() ? RvT("your client") : current->client;
        o_.flash(meeting::fill(RvT("Meeting with %@: only its link can join now"), {who}), 6);
    } else {
        o_.flash(RvT("Meeting over: your usual link works again"), 6);
    }
}

// Unlike the meeting list, the zone goes through the settings in a test instance as well.
QString MeetingBook::meetingZone() const {
    return o_.settings ? QString::fromStdString(o_.settings->stringOr("MeetingZone", "")) : QString();
}

void MeetingBook::setMeetingZone(const QString& id) {
    if (o_.settings) o_.settings->set("MeetingZone", id.toStdString());
}

}  // namespace rv
