// The calendar file of a meeting (iCalendar, RFC 5545): one event with the meeting's times,
// the client as attendee, the meeting link and the invitation. Lines end in CRLF and are not
// folded.
#pragma once

#include "MeetingText.h"

#include <QString>

#include <cstdint>

namespace rv::ics {

// A TEXT value: "\" ";" "," and line breaks escaped.
QString escapeText(const QString& text);
// A parameter value (CN): always quoted; a quote, a caret and a line break are written the
// RFC 6868 way (^' ^^ ^n), since a quoted value cannot hold a quote.
QString quoteParam(const QString& text);
// A UTC time "yyyyMMddTHHmmssZ".
QString utcStamp(std::int64_t secs);

// The whole file. stamp: the DTSTAMP time; link and invite as the meeting's texts give them.
QString calendarText(const Meeting& m, std::int64_t stamp, const QString& link, const QString& invite);

}  // namespace rv::ics
