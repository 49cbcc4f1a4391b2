/*
 * Writes one meeting as calendar text by collecting the content lines in a list and joining them
 * at the end. Each value is encoded for the place it takes: escapeText for free text, quoteParam
 * for the attendee's name, percent-encoding for the mail address and utcStamp for times. Line
 * breaks in those values are thus encoded or dropped and cannot start a new content line.
 */
#include "IcsCalendar.h"

#include <QDateTime>
#include <QUrl>

namespace rv::ics {

QString escapeText(const QString& text) {
    QString out;
    out.reserve(text.size() + 8);
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c == u'\\' || c == u';' || c == u',') {
            out += u'\\';
            out += c;
        } else if (c == u'\r') {
            // CR LF counts as one break: the LF is skipped here so that it does not produce a
            // second \n.
            if (i + 1 < text.size() && text[i + 1] == u'\n') ++i;
            out += QStringLiteral("\\n");
        } else if (c == u'\n') {
            out += QStringLiteral("\\n");
        } else if (c.unicode() < 0x20 && c != u'\t') {
            // Other control characters are not allowed in a content line.
        } else {
            out += c;
        }
    }
    return out;
}

QString quoteParam(const QString& text) {
    QString out = QStringLiteral("\"");
    for (const QChar c : text) {
        // The caret introduces the escapes, so it has to be doubled itself: A "B"^ becomes "A
        // ^'B^'^^" with the outer quotes. A CR falls under the control characters and is dropped,
        // leaving one ^n for a CR LF.
        if (c == u'^') out += QStringLiteral("^^");
        else if (c == u'"') out += QStringLiteral("^'");
        else if (c == u'\n') out += QStringLiteral("^n");
        else if (c.unicode() < 0x20 && c != u'\t') continue;
        else out += c;
    }
    return out + u'"';
}

QString utcStamp(std::int64_t secs) {
    // T and Z are quoted in the pattern so that they are copied literally; the Z is true because
    // the time is built in UTC. 0 gives 19700101T000000Z.
    return QDateTime::fromSecsSinceEpoch(secs, QTimeZone::utc()).toString(QStringLiteral("yyyyMMdd'T'HHmmss'Z'"));
}

QString calendarText(const Meeting& m, std::int64_t stamp, const QString& link, const QString& invite) {
    const QString name = m.client.isEmpty() ? QStringLiteral("client") : m.client;
    // The UID depends only on the meeting's code, so a file written again for the same meeting
    // keeps its identity while DTSTAMP may differ. The minutes are widened to 64 bits before the
    // multiplication: 90 minutes put DTEND 5400 seconds after DTSTART.
    QStringList lines{
        QStringLiteral("BEGIN:VCALENDAR"),
        QStringLiteral("VERSION:2.0"),
        QStringLiteral("PRODID:-//RuvoStream//EN"),
        QStringLiteral("BEGIN:VEVENT"),
        QStringLiteral("UID:") + m.code + QStringLiteral("@ruvostream"),
        QStringLiteral("DTSTAMP:") + utcStamp(stamp),
        QStringLiteral("DTSTART:") + utcStamp(m.start),
        QStringLiteral("DTEND:") + utcStamp(m.start + std::int64_t(m.mins) * 60),
        QStringLiteral("SUMMARY:") + escapeText(QStringLiteral("RuvoStream session with ") + name),
    };
    if (!m.email.isEmpty()) {
        // The address is a URI: anything that could end the line or the value is escaped.
        lines << QStringLiteral("ATTENDEE;CN=") + quoteParam(name) + QStringLiteral(":mailto:") +
                     QString::fromUtf8(QUrl::toPercentEncoding(m.email, "@!$&'()*+,;=.-_~"));
    }
    // The link is a URI value and goes in without TEXT escaping, which would alter its commas and
    // semicolons.
    lines << QStringLiteral("URL:") + link << QStringLiteral("DESCRIPTION:") + escapeText(invite)
          << QStringLiteral("END:VEVENT") << QStringLiteral("END:VCALENDAR");
    // join puts CRLF only between lines, so the last line gets its own.
    return lines.join(QStringLiteral("\r\n")) + QStringLiteral("\r\n");
}

}  // namespace rv::ics
