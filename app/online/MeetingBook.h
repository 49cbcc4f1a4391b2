// The producer's booked meetings: their storage, their links and texts, the e-mail and calendar
// hand-offs, and the meeting clock that makes the meeting in force's code the session password.
// Main thread only; every outside effect goes through the options, so the controller wires it
// and the tests drive it with a clock of their own.
#pragma once

#include "MeetingText.h"

#include <QList>
#include <QString>
#include <QTimeZone>
#include <QUrl>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace rv {

class Settings;

class MeetingBook {
public:
    struct Options {
        // `Meetings` (JSON text, unless a test instance) and `MeetingZone`; `SessionPassword`
        // is read when a meeting ends.
        Settings* settings = nullptr;
        bool testInstance = false;
        QString testMeeting;   // RUVOSTREAM_TESTMEETING: the test instance's first meeting
        QString testPassword;  // RUVOSTREAM_TESTPASSWORD: a test instance's usual password
        std::function<std::int64_t()> now;    // seconds since 1970; empty: the system clock
        std::function<QString()> baseLink;    // the producer's own link; "" for none
        std::function<int()> listenerCount;   // listeners connected to the server now
        std::function<void(const std::string&)> setSessionPassword;  // StreamServer::setPassword
        std::function<void(const QString& text, double seconds)> flash;
        std::function<void(const QUrl&)> openUrl;  // the mail app, the calendar app
        std::filesystem::path calendarDir;         // Downloads/RuvoStream
        QTimeZone localZone;                       // invalid: the system's
    };

    static constexpr std::int64_t kOpensBefore = 900;
    static constexpr std::int64_t kStaysAfter = 10800;
    static constexpr std::int64_t kDeletedAfter = 172800;

    explicit MeetingBook(Options options);

    QList<Meeting> meetings() const;
    void saveMeetings(QList<Meeting> list);
    std::optional<Meeting> meetingWithCode(const QString& code) const;
    // Adds a booking and runs the clock at once.
    void addMeeting(const Meeting& m);
    // Removes it (when there) and runs the clock at once.
    void cancelMeeting(const QString& code);

    QString baseLink() const;
    QString meetingLink(const Meeting& m) const;
    QString meetingWhen(const Meeting& m, bool longText) const;
    QString meetingWhen(const Meeting& m, bool longText, const QTimeZone& zone) const;
    QString inviteFor(const Meeting& m) const;
    QString emailUrl(const Meeting& m) const;
    void emailInvite(const Meeting& m);
    // Writes "Session <code>.ics" and opens it; false (nothing opened) when it cannot.
    bool addToCalendar(const Meeting& m);
    std::filesystem::path calendarFile(const Meeting& m) const;

    void meetingTick();
    // The code of the meeting in force (`_meetingOn`), "" for none.
    QString meetingOn() const { return meetingOn_.value_or(QString()); }

    QString meetingZone() const;
    void setMeetingZone(const QString& id);

    std::int64_t now() const;
    const QTimeZone& localZone() const { return local_; }

    // The stored form, and its reading (records that are not sound are left out).
    static QString toJson(const QList<Meeting>& list);
    static QList<Meeting> fromJson(const QString& text);

private:
    QString usualPassword() const;

    Options o_;
    QTimeZone local_;
    QList<Meeting> memory_;  // a test instance's list
    std::optional<QString> meetingOn_;
};

}  // namespace rv
