// A booked meeting and everything written about it: its code, its link, the start in a zone,
// the zone and length texts, the invitation and the e-mail link. Dates are written with English
// month and day names whatever the locale, because the invitation goes to the client as it is.
#pragma once

#include <QDate>
#include <QString>
#include <QStringList>
#include <QTime>
#include <QTimeZone>

#include <cstdint>

namespace rv {

struct Meeting {
    QString code;
    QString client;
    QString email;
    std::int64_t start = 0;  // seconds since 1970
    int mins = 60;
    QString zone;  // the zone it was booked in; "" for none
};

namespace meeting {

inline constexpr const char* kCodeAlphabet = "abcdefghjkmnpqrstuvwxyz23456789";

// 10 characters of the code alphabet from the system's secure random source.
QString newCode();
// A code the listener page accepts as its meeting key and that may name a file:
// 6 to 20 characters of [a-z0-9].
bool isCode(const QString& code);

// The client's name trimmed and cut to 40 characters.
QString cleanClient(const QString& name);
// The e-mail trimmed; "" unless it holds "@" and has at most 120 characters.
QString cleanEmail(const QString& email);

// Fills each "%@" of a (translated) format with the next argument.
QString fill(const QString& format, const QStringList& args);

// The local zone, and its identifier ("UTC" when the system names none).
QTimeZone localZone();
QByteArray localZoneId();
// The zone named by id when it is known, else the fallback.
QTimeZone zoneOr(const QString& id, const QTimeZone& fallback);
// The last "/"-part of a zone identifier with "_" as spaces (the whole identifier when empty).
QString cityOf(const QByteArray& zoneId);

// A time formatted in a zone with a Qt date pattern, English names.
QString format(std::int64_t secs, const QTimeZone& zone, const QString& pattern);

// translated: "1 hour" in the producer's language (the invitation stays English).
QString lengthText(int mins, bool translated = true);
// "<city> time (GMT+h[:mm])" for the zone's offset at that moment.
QString zoneText(std::int64_t at, const QTimeZone& zone);
// The start in the zone: "Monday 5 January at 14:00" (long) or "Mon 5 Jan, 14:00".
QString meetingWhen(const Meeting& m, bool longText, const QTimeZone& zone);
// The producer's own link that meeting links are made from: the account's link when the account
// holds a token, else the forwarding settings' public link, else (a test instance only) the web
// service's test page; "" for none.
QString baseLinkFrom(bool hasToken, const QString& accountLink, const QString& forwardPublic, bool testInstance,
                     const QString& testPage);
// base + "?m=<code>&at=<start>&len=<mins>"; base "" when there is none.
QString meetingLink(const Meeting& m, const QString& base);
// The invitation, in the meeting's own zone when it is known, else in the local one.
QString inviteFor(const Meeting& m, const QString& link, const QTimeZone& local);
// The mailto: link with the subject and the body (the invitation and the headphones line),
// every value percent-encoded so that "&", "=", "+" and line breaks survive.
QString emailUrl(const Meeting& m, const QString& invite, const QTimeZone& local);

// A wall-clock time in a zone as an instant. A time that the zone skips (clocks go forward)
// moves forward by the length of the gap; a time that happens twice takes the first.
struct WallClock {
    enum Kind { Exact, Gap, Overlap };
    std::int64_t start = 0;
    Kind kind = Exact;
};
WallClock resolveWallClock(const QDate& day, const QTime& time, const QTimeZone& zone);

}  // namespace meeting
}  // namespace rv
