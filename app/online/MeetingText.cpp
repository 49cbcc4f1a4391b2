/*
 * Turns a meeting into its code, link, invite and mail URL, and a day and time in some zone into
 * an instant. The functions keep no state between calls. A start is held as seconds since 1970, so
 * a zone matters only when text is made or a picked time is resolved. Client and address are
 * cleaned before they are stored; the invite then builds on the link, and the mail URL on the
 * invite.
 */
#include "MeetingText.h"

#include "RvT.h"

#include <QDateTime>
#include <QLocale>
#include <QRandomGenerator>
#include <QUrl>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace rv::meeting {

// Draws from the system's random source, because the code also serves as the session password.
// bounded() excludes its upper limit, so the index stays within the alphabet. The alphabet must
// keep to the characters isCode accepts, or a booking would be dropped when the list is read back.
QString newCode() {
    const QByteArray alphabet(kCodeAlphabet);
    QString code;
    for (int i = 0; i < 10; ++i) {
        code += QChar(alphabet.at(int(QRandomGenerator::system()->bounded(quint32(alphabet.size())))));
    }
    return code;
}

bool isCode(const QString& code) {
    if (code.size() < 6 || code.size() > 20) return false;
    // Plain ranges rather than isLetter(), which would let accented and other non-ASCII letters
    // through.
    return std::all_of(code.begin(), code.end(), [](QChar c) {
        return (c >= u'a' && c <= u'z') || (c >= u'0' && c <= u'9');
    });
}

QString cleanClient(const QString& name) { return name.trimmed().left(40); }

QString cleanEmail(const QString& email) {
    const QString e = email.trimmed();
    // An address that is too long is dropped, not cut as a name is, since a shortened one would be
    // a different address.
    return (e.contains(u'@') && e.size() <= 120) ? e : QString();
}

// Replaces each "%@" in turn in a single pass, so a "%@" inside an argument, such as a client's
// name, stays as typed. Missing arguments give nothing, extra ones are ignored, and any other "%"
// is copied.
QString fill(const QString& format, const QStringList& args) {
    QString out;
    int next = 0;
    for (int i = 0; i < format.size(); ++i) {
        if (format[i] == u'%' && i + 1 < format.size() && format[i + 1] == u'@') {
            out += next < args.size() ? args[next] : QString();
            ++next;
            ++i;
        } else {
            out += format[i];
        }
    }
    return out;
}

QByteArray localZoneId() {
    QByteArray id = QTimeZone::systemTimeZoneId();
    return id.isEmpty() ? QByteArray("UTC") : id;
}

QTimeZone localZone() {
    QTimeZone zone(localZoneId());
    return zone.isValid() ? zone : QTimeZone::utc();
}

QTimeZone zoneOr(const QString& id, const QTimeZone& fallback) {
    if (id.isEmpty()) return fallback;
    const QByteArray bytes = id.toUtf8();
    // Identifiers come from stored text, so an unknown one leads to the fallback instead of an
    // invalid zone.
    if (!QTimeZone::isTimeZoneIdAvailable(bytes)) return fallback;
    QTimeZone zone(bytes);
    return zone.isValid() ? zone : fallback;
}

QString cityOf(const QByteArray& zoneId) {
    const QString id = QString::fromUtf8(zoneId);
    QString city = id.section(u'/', -1);
    // "America/New_York" gives "New York" and "UTC" stays whole; only an id ending in a slash has
    // an empty last part and is shown in full.
    if (city.isEmpty()) city = id;
    city.replace(u'_', u' ');
    return city;
}

QString format(std::int64_t secs, const QTimeZone& zone, const QString& pattern) {
    // A fixed locale keeps day and month names English whatever the system language, to match the
    // English text around them.
    static const QLocale english(QLocale::English, QLocale::UnitedKingdom);
    return english.toString(QDateTime::fromSecsSinceEpoch(secs, zone), pattern);
}

QString lengthText(int m, bool translated) {
    // 30 gives "30 min", 120 "2 hours" and 90 "1 h 30 min". The translated flag affects only the
    // 60-minute case.
    if (m < 60) return QString::asprintf("%d min", m);
    if (m == 60) return translated ? RvT("1 hour") : QStringLiteral("1 hour");
    if (m % 60 == 0) return QString::asprintf("%d hours", m / 60);
    return QString::asprintf("%d h %d min", m / 60, m % 60);
}

QString zoneText(std::int64_t at, const QTimeZone& zone) {
    // The offset is taken at the meeting's own time, not today's, so a booking across a clock
    // change names the right one.
    const long offset = zone.offsetFromUtc(QDateTime::fromSecsSinceEpoch(at, QTimeZone::utc()));
    QString offsetText;
    if (offset % 3600 == 0) {
        offsetText = QString::asprintf("GMT%+ld", offset / 3600);
    } else {
        // 19800 seconds gives GMT+5:30 and -12600 gives GMT-3:30; the remainder loses its sign
        // because the hours already carry it.
        offsetText = QString::asprintf("GMT%+ld:%02ld", offset / 3600, std::labs(offset % 3600) / 60);
    }
    return cityOf(zone.id()) + QStringLiteral(" time (") + offsetText + u')';
}

QString meetingWhen(const Meeting& m, bool longText, const QTimeZone& zone) {
    return format(m.start, zone, longText ? QStringLiteral("dddd d MMMM 'at' HH:mm")
                                          : QStringLiteral("ddd d MMM, HH:mm"));
}

QString baseLinkFrom(bool hasToken, const QString& accountLink, const QString& forwardPublic, bool testInstance,
                     const QString& testPage) {
    // A token decides the source even when the account link is empty: forwardPublic is not tried
    // then.
    QString link = hasToken ? accountLink : forwardPublic;
    if (link.isEmpty() && testInstance) link = testPage;
    return link;
}

QString meetingLink(const Meeting& m, const QString& base) {
    // The base is joined outside arg(), so a "%1" within it is not taken for a placeholder. It
    // must not carry a query of its own.
    return base + QStringLiteral("?m=%1&at=%2&len=%3").arg(m.code).arg(m.start).arg(m.mins);
}

QString inviteFor(const Meeting& m, const QString& link, const QTimeZone& local) {
    const QString greeting = m.client.isEmpty() ? QStringLiteral("Your") : QStringLiteral("Hi %1, your").arg(m.client);
    // The client reads the time in the zone chosen at booking, named beside it; local serves only
    // when that zone is unknown. The 15 minutes in the text repeat MeetingBook::kOpensBefore and
    // must change with it.
    const QTimeZone zone = zoneOr(m.zone, local);
    return fill(QStringLiteral("%@ RuvoStream session is on %@ %@ (%@).\nJoin here: %@\n"
                               "The link shows the start in your own time zone, and opens 15 minutes before the start."),
                {greeting, meetingWhen(m, true, zone), zoneText(m.start, zone), lengthText(m.mins, false), link});
}

QString emailUrl(const Meeting& m, const QString& invite, const QTimeZone& local) {
    const QString subject = QStringLiteral("Your RuvoStream session, ") + meetingWhen(m, true, local);
    const QString body = invite + QStringLiteral("\n\nOpen the link in Safari or Chrome and put headphones on.");
    // Every byte outside the unreserved set is escaped, "+" among them, so that no mail app
    // reads a "+" as a space.
    QString url = QStringLiteral("mailto:") + QString::fromLatin1(QUrl::toPercentEncoding(m.email, "@")) +
                  QStringLiteral("?subject=") + QString::fromLatin1(QUrl::toPercentEncoding(subject)) +
                  QStringLiteral("&body=") + QString::fromLatin1(QUrl::toPercentEncoding(body));
    url.replace(u'+', QStringLiteral("%2B"));
    return url;
}

namespace {
int offsetAt(const QTimeZone& zone, std::int64_t utc) {
    return zone.offsetFromUtc(QDateTime::fromSecsSinceEpoch(utc, QTimeZone::utc()));
}
}  // namespace

// Tries the offsets found around the wanted time and keeps each instant that really shows it.
// Seconds are dropped. If 02:30 is asked for when clocks go from 02:00 (+1 h) to 03:00 (+2 h), the
// candidates are 01:30 and 00:30 UTC, which show 03:30 and 01:30: neither fits, so it is a gap.
WallClock resolveWallClock(const QDate& day, const QTime& time, const QTimeZone& zone) {
    // The wall-clock time read as if it were UTC; an instant t shows it when t + offset(t) == wall.
    const std::int64_t wall = QDateTime(day, QTime(time.hour(), time.minute()), QTimeZone::utc()).toSecsSinceEpoch();
    // A day either way lies clear of a change near the wanted time, so these give the offsets on
    // its two sides. On most days they are equal.
    const int before = offsetAt(zone, wall - 86400);
    const int after = offsetAt(zone, wall + 86400);
    std::vector<std::int64_t> fits;
    for (int offset : {before, after, offsetAt(zone, wall - before), offsetAt(zone, wall - after)}) {
        const std::int64_t t = wall - offset;
        // The duplicate check matters: without it, equal offsets would add the same instant
        // several times and an ordinary day would pass for an overlap.
        if (offsetAt(zone, t) == offset && std::find(fits.begin(), fits.end(), t) == fits.end()) fits.push_back(t);
    }
    if (fits.empty()) {
        // Skipped: read with the offset before the change, which lands the gap's length later.
        return {wall - before, WallClock::Gap};
    }
    // When clocks go back from +2 h to +1 h, 02:30 fits both 00:30 and 01:30 UTC; sorting puts the
    // earlier one first, and that is the one taken.
    std::sort(fits.begin(), fits.end());
    return {fits.front(), fits.size() > 1 ? WallClock::Overlap : WallClock::Exact};
}

}  // namespace rv::meeting
