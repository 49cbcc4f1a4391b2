// Meeting texts, zones, the e-mail link and the calendar file (parsed back with libical).
#include "TestEnv.h"

#include "IcsCalendar.h"
#include "MeetingText.h"

#include <QLocale>
#include <QUrl>
#include <QUrlQuery>

#include <gtest/gtest.h>
#include <libical/ical.h>

using namespace rv;
using rvtest::utc;
using rvtest::zone;

// Checks the texts made from a Meeting, from the length and zone wording up to the invitation, the
// mail link and the calendar file. Starts are UTC seconds; a time zone turns them into wall-clock
// text or, through resolveWallClock(), a picked day and time into a start. The later tests chain
// these steps: a meeting gives a link, the link goes into the invitation, and the invitation goes
// into the mail body or the calendar description. Mail links and calendar files are then read back
// by QUrl and libical, so a mistake in the escaping shows as changed text.
TEST(MeetingText, LengthTextTable) {
    const struct {
        int mins;
        const char* text;
    } cases[] = {{30, "30 min"}, {45, "45 min"}, {60, "1 hour"}, {90, "1 h 30 min"},
                 {120, "2 hours"}, {150, "2 h 30 min"}, {480, "8 hours"}};
    for (const auto& c : cases) EXPECT_EQ(meeting::lengthText(c.mins), c.text) << c.mins;
}

// The offset is the one in force at the given instant, so New York is GMT-5 in January and GMT-4
// in July. Minutes appear only when they aren't zero, and zero itself is written GMT+0. The place
// name is the last part of the zone id with underscores turned into spaces.
TEST(MeetingText, ZoneTextWholeAndPartHourOffsets) {
    const struct {
        const char* zone;
        std::int64_t at;
        const char* text;
    } cases[] = {
        {"America/New_York", utc(2026, 1, 15, 12, 0), "New York time (GMT-5)"},
        {"America/New_York", utc(2026, 7, 15, 12, 0), "New York time (GMT-4)"},
        {"Asia/Kolkata", utc(2026, 1, 15, 12, 0), "Kolkata time (GMT+5:30)"},
        {"America/St_Johns", utc(2026, 1, 15, 12, 0), "St Johns time (GMT-3:30)"},
        {"Asia/Kathmandu", utc(2026, 1, 15, 12, 0), "Kathmandu time (GMT+5:45)"},
        {"Europe/London", utc(2026, 1, 15, 12, 0), "London time (GMT+0)"},
        {"Europe/London", utc(2026, 7, 15, 12, 0), "London time (GMT+1)"},
        {"America/Los_Angeles", utc(2026, 1, 15, 12, 0), "Los Angeles time (GMT-8)"},
    };
    for (const auto& c : cases) EXPECT_EQ(meeting::zoneText(c.at, zone(c.zone)), c.text) << c.zone;
}

// Wall-clock times in zones, with the days the clocks change: a skipped time moves forward by
// the gap, a repeated one takes its first occurrence.
TEST(MeetingText, WallClockTable) {
    using K = meeting::WallClock;
    // A time in a gap is read with the offset from before the change. London's 01:30 on 29 March
    // is taken at GMT+0, so 01:30 UTC, which the clock then shows as 02:30. In an overlap the
    // earlier offset also wins: 01:30 on 25 October is read at GMT+1 and gives 00:30 UTC. A day
    // with a change still has exact times, such as 00:00 on that October day.
    const struct {
        const char* zone;
        QDate day;
        QTime time;
        std::int64_t start;
        K::Kind kind;
        const char* shown;  // the wall clock at the instant taken
    } cases[] = {
        {"Europe/London", {2026, 7, 1}, {14, 0}, utc(2026, 7, 1, 13, 0), K::Exact, "14:00"},
        {"Europe/London", {2026, 3, 29}, {1, 30}, utc(2026, 3, 29, 1, 30), K::Gap, "02:30"},
        {"Europe/London", {2026, 10, 25}, {1, 30}, utc(2026, 10, 25, 0, 30), K::Overlap, "01:30"},
        {"Europe/London", {2026, 10, 25}, {0, 0}, utc(2026, 10, 24, 23, 0), K::Exact, "00:00"},
        {"America/New_York", {2026, 3, 8}, {2, 30}, utc(2026, 3, 8, 7, 30), K::Gap, "03:30"},
        {"America/New_York", {2026, 11, 1}, {1, 30}, utc(2026, 11, 1, 5, 30), K::Overlap, "01:30"},
        {"America/New_York", {2026, 1, 15}, {9, 0}, utc(2026, 1, 15, 14, 0), K::Exact, "09:00"},
        {"Asia/Kolkata", {2026, 1, 1}, {0, 0}, utc(2025, 12, 31, 18, 30), K::Exact, "00:00"},
        {"Australia/Sydney", {2026, 4, 5}, {2, 30}, utc(2026, 4, 4, 15, 30), K::Overlap, "02:30"},
        {"Australia/Sydney", {2026, 10, 4}, {2, 30}, utc(2026, 10, 3, 16, 30), K::Gap, "03:30"},
        // Half-hour change: the gap is 30 minutes long.
        {"Australia/Lord_Howe", {2026, 10, 4}, {2, 15}, utc(2026, 10, 3, 15, 45), K::Gap, "02:45"},
        // The clocks go forward at midnight: the day starts at 01:00.
        {"America/Santiago", {2026, 9, 6}, {0, 30}, utc(2026, 9, 6, 4, 30), K::Gap, "01:30"},
    };
    for (const auto& c : cases) {
        const meeting::WallClock w = meeting::resolveWallClock(c.day, c.time, zone(c.zone));
        EXPECT_EQ(w.start, c.start) << c.zone << " " << c.day.toString().toStdString();
        EXPECT_EQ(w.kind, c.kind) << c.zone << " " << c.day.toString().toStdString();
        // Formatting the start back in the same zone shows what the user would see; it differs
        // from the time asked for just in the gap rows.
        EXPECT_EQ(meeting::format(w.start, zone(c.zone), "HH:mm"), c.shown) << c.zone;
    }
}

TEST(MeetingText, StartTextsUseEnglishNamesWhateverTheLocale) {
    // German would give other day and month names if the texts followed the default locale. The
    // default belongs to the whole process, so it is put back at the end for the tests that
    // follow.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    Meeting m;
    m.start = utc(2026, 1, 15, 19, 0);
    // The flag picks the long form with "at"; without it the names are shortened. 19:00 UTC is
    // 14:00 in New York.
    EXPECT_EQ(meeting::meetingWhen(m, true, zone("America/New_York")), "Thursday 15 January at 14:00");
    EXPECT_EQ(meeting::meetingWhen(m, false, rvtest::london()), "Thu 15 Jan, 19:00");
    QLocale::setDefault(QLocale::c());
}

TEST(MeetingText, CodesAndCleaning) {
    // Codes differ from call to call, so a batch is drawn to make a stray character likely to
    // show.
    for (int i = 0; i < 50; ++i) {
        const QString code = meeting::newCode();
        ASSERT_EQ(code.size(), 10);
        for (QChar c : code) EXPECT_TRUE(QString(meeting::kCodeAlphabet).contains(c)) << code.toStdString();
        EXPECT_TRUE(meeting::isCode(code));
    }
    // A code ends up in links and file names, so the whole string has to match. The one with a
    // newline at the end catches a pattern that stops before a final line break, and the last is
    // 21 characters long.
    for (const char* bad : {"", "abc", "../../etc/x", "ABCDEFGHJK", "abcdefghj/", "abcdefghjk\n", "abcdefghjkabcdefghjkx"}) {
        EXPECT_FALSE(meeting::isCode(bad)) << bad;
    }
    // Trimmed first and then cut to 40 characters, so the spaces in front don't use up the room.
    EXPECT_EQ(meeting::cleanClient("  " + QString(50, 'x') + "\n"), QString(40, 'x'));
    EXPECT_EQ(meeting::cleanEmail(" jo@example.com \n"), "jo@example.com");
    EXPECT_EQ(meeting::cleanEmail("jo.example.com"), "");
    // An address of 121 characters is dropped whole. Cutting it would leave a different address
    // that still looks valid.
    EXPECT_EQ(meeting::cleanEmail("a@" + QString(119, 'b')), "");
}

namespace {
// Starts at 19:00 UTC, which is 14:00 in New York and 19:00 in London, so a text that used the
// wrong zone can't pass by chance.
Meeting sample() {
    Meeting m;
    m.code = "abcdefghjk";
    m.client = "Ana";
    m.email = "ana@example.com";
    m.start = utc(2026, 1, 15, 19, 0);
    m.mins = 90;
    m.zone = "America/New_York";
    return m;
}
}  // namespace

TEST(MeetingText, InvitationInTheMeetingsZoneElseLocal) {
    Meeting m = sample();
    const QString link = meeting::meetingLink(m, "https://ruvostream.com/u/x");
    // `at` holds the start in UTC seconds and `len` the minutes, so the link means the same in
    // whatever zone it is opened.
    EXPECT_EQ(link, QString("https://ruvostream.com/u/x?m=abcdefghjk&at=%1&len=90").arg(m.start));
    EXPECT_EQ(meeting::inviteFor(m, link, rvtest::london()),
              "Hi Ana, your RuvoStream session is on Thursday 15 January at 14:00 New York time (GMT-5) (1 h 30 min).\n"
              "Join here: " + link +
                  "\nThe link shows the start in your own time zone, and opens 15 minutes before the start.");
    // Without a name the greeting goes and the sentence starts with a capital. A zone id that
    // isn't known falls back to the local zone passed in, so 19:00 London time and not an error.
    m.client.clear();
    m.zone = "Mars/Olympus";
    m.mins = 60;
    EXPECT_TRUE(meeting::inviteFor(m, "?m=x", rvtest::london())
                    .startsWith("Your RuvoStream session is on Thursday 15 January at 19:00 London time (GMT+0) (1 hour)."));
    // An empty base leaves just the query part.
    EXPECT_EQ(meeting::meetingLink(m, ""), QString("?m=abcdefghjk&at=%1&len=60").arg(m.start));
}

// The producer reads "1 hour" in their language; the invitation goes to the client in English.
TEST(MeetingText, InvitationStaysEnglishInAnotherLanguage) {
    const std::string de = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/rv-meetings-lang-de";
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // the next line names it as the language file.
    std::ofstream(de) << "de";
    rvi18n::setLanguageFileForTesting(de);
    Meeting m = sample();
    m.mins = 60;
    // Both texts are made while German is set, and checked after the environment has been fixed
    // again. The same 60 minutes must give "1 Stunde" here and "1 hour" in the invitation.
    const QString length = meeting::lengthText(60);
    const QString invite = meeting::inviteFor(m, "?m=x", rvtest::london());
    rvtest::fixEnvironment();
    EXPECT_EQ(length, "1 Stunde");
    EXPECT_TRUE(invite.contains("(GMT-5) (1 hour).")) << invite.toStdString();
}

TEST(MeetingText, BaseLinkTable) {
    // The token decides which link is looked at: the account link with it, the forward link
    // without it. An empty account link is not replaced by the forward one (third row). The test
    // link steps in just when the chosen one is empty, so the first row keeps the account link in
    // a test instance.
    const struct {
        bool token;
        const char* account;
        const char* forward;
        bool test;
        const char* link;
    } cases[] = {
        {true, "https://a/u/me", "https://f/pub", true, "https://a/u/me"},
        {false, "https://a/u/me", "https://f/pub", false, "https://f/pub"},
        {true, "", "https://f/pub", false, ""},
        {false, "", "", false, ""},
        {false, "", "", true, "https://w/test"},
        {true, "", "", true, "https://w/test"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(meeting::baseLinkFrom(c.token, c.account, c.forward, c.test, "https://w/test"), c.link)
            << c.token << c.account << c.forward << c.test;
    }
}

TEST(MeetingText, MailtoRoundTrip) {
    Meeting m = sample();
    // Picked for the characters that split or change a query: an unescaped & would end the body
    // early, and a + may be read as a space.
    m.client = "Tom & Jerry = 1+1; \"x\"";
    m.email = "tom+jerry@example.com";
    const QString invite = meeting::inviteFor(m, "https://r.example/u/x?m=abc&at=1&len=60", rvtest::london());
    const QString text = meeting::emailUrl(m, invite, rvtest::london());
    EXPECT_FALSE(text.contains('+'));
    EXPECT_FALSE(text.contains(' '));
    EXPECT_FALSE(text.contains('\n'));
    // Strict mode matters: in tolerant mode QUrl repairs some bad input and would hide a missing
    // escape.
    const QUrl url(text, QUrl::StrictMode);
    ASSERT_TRUE(url.isValid()) << url.errorString().toStdString();
    EXPECT_EQ(url.scheme(), "mailto");
    EXPECT_EQ(url.path(QUrl::FullyDecoded), m.email);
    const QUrlQuery query(url);
    // The subject uses the zone passed to emailUrl(), 19:00 in London, while the body keeps the
    // meeting's own zone, 14:00 New York time.
    EXPECT_EQ(query.queryItemValue("subject", QUrl::FullyDecoded), "Your RuvoStream session, Thursday 15 January at 19:00");
    EXPECT_EQ(query.queryItemValue("body", QUrl::FullyDecoded),
              invite + "\n\nOpen the link in Safari or Chrome and put headphones on.");
}

namespace {
std::string prop(icalcomponent* event, icalproperty_kind kind) {
    icalproperty* p = icalcomponent_get_first_property(event, kind);
    // A missing property gives a marker text, so the comparison fails with a readable message;
    // building a std::string from a null pointer would be undefined.
    if (!p) return "<none>";
    const char* text = icalvalue_as_ical_string(icalproperty_get_value(p));
    (void)text;
    // The getters give the value with its escapes undone, which is what the round trip has to
    // compare with the input.
    switch (kind) {
        case ICAL_SUMMARY_PROPERTY: return icalproperty_get_summary(p);
        case ICAL_DESCRIPTION_PROPERTY: return icalproperty_get_description(p);
        case ICAL_UID_PROPERTY: return icalproperty_get_uid(p);
        case ICAL_URL_PROPERTY: return icalproperty_get_url(p);
        case ICAL_ATTENDEE_PROPERTY: return icalproperty_get_attendee(p);
        default: return "";
    }
}
}  // namespace

// The calendar file parsed by an independent reader gives back exactly what went in, with
// names that hold every character that means something in iCalendar.
TEST(MeetingCalendar, RoundTripThroughLibical) {
    const char* names[] = {"Smith, Jo", "A; B", "Jo: the \"Boss\"", "back\\slash", "all , ; : \\ \" ^ x", ""};
    for (const char* name : names) {
        Meeting m = sample();
        m.client = QString::fromUtf8(name);
        const QString link = meeting::meetingLink(m, "https://ruvostream.com/u/x");
        const QString invite = meeting::inviteFor(m, link, rvtest::london());
        const std::int64_t stamp = utc(2026, 1, 2, 3, 4);
        QByteArray text = ics::calendarText(m, stamp, link, invite).toUtf8();
        EXPECT_TRUE(text.endsWith("END:VCALENDAR\r\n"));
        // replace() changes `text` itself, so the check of the ending has to come first and the
        // parser below gets a newly made text. Once each CRLF is gone, a newline left over would
        // be a bare one.
        EXPECT_FALSE(text.replace("\r\n", "").contains('\n')) << name;

        icalcomponent* cal = icalparser_parse_string(ics::calendarText(m, stamp, link, invite).toUtf8().constData());
        ASSERT_NE(cal, nullptr) << name;
        icalcomponent* event = icalcomponent_get_first_component(cal, ICAL_VEVENT_COMPONENT);
        ASSERT_NE(event, nullptr) << name;
        // libical records bad lines as error properties and carries on, so a calendar that isn't
        // null doesn't prove that everything was understood.
        EXPECT_EQ(icalcomponent_count_errors(cal), 0) << name;
        const std::string who = m.client.isEmpty() ? "client" : name;
        EXPECT_EQ(prop(event, ICAL_SUMMARY_PROPERTY), "RuvoStream session with " + who);
        EXPECT_EQ(QString::fromStdString(prop(event, ICAL_DESCRIPTION_PROPERTY)), invite) << name;
        EXPECT_EQ(prop(event, ICAL_UID_PROPERTY), "abcdefghjk@ruvostream");
        EXPECT_EQ(QString::fromStdString(prop(event, ICAL_URL_PROPERTY)), link);
        EXPECT_EQ(icaltime_as_timet(icalcomponent_get_dtstart(event)), m.start);
        // 90 minutes are 5400 seconds after the start.
        EXPECT_EQ(icaltime_as_timet(icalcomponent_get_dtend(event)), m.start + 90 * 60);
        EXPECT_EQ(icaltime_as_timet(icalcomponent_get_dtstamp(event)), stamp);
        icalproperty* attendee = icalcomponent_get_first_property(event, ICAL_ATTENDEE_PROPERTY);
        ASSERT_NE(attendee, nullptr);
        EXPECT_EQ(std::string(icalproperty_get_attendee(attendee)), "mailto:ana@example.com");
        // The name is a parameter here, not a text value, and parameters have quoting rules of
        // their own. That is why it is checked apart from the summary, which holds the same name.
        icalparameter* cn = icalproperty_get_first_parameter(attendee, ICAL_CN_PARAMETER);
        ASSERT_NE(cn, nullptr);
        EXPECT_EQ(std::string(icalparameter_get_cn(cn)), who) << name;
        // Frees the whole tree, with the event, the attendee and the texts they own, so it comes
        // after the last read.
        icalcomponent_free(cal);
    }
}

TEST(MeetingCalendar, CommaInTheInvitationIsEscapedAndNoAttendeeWithoutEmail) {
    Meeting m = sample();
    m.client = "Smith, Jo";
    m.email.clear();
    const QString text = ics::calendarText(m, 0, "?m=x", meeting::inviteFor(m, "?m=x", rvtest::london()));
    // In the file this is one backslash before each comma; the second backslash belongs to the C++
    // string. Line breaks likewise become a backslash and an n, as a real one would end the
    // property.
    EXPECT_TRUE(text.contains("DESCRIPTION:Hi Smith\\, Jo\\, your RuvoStream session"));
    EXPECT_TRUE(text.contains("\\nJoin here: ?m=x\\nThe link"));
    EXPECT_FALSE(text.contains("ATTENDEE"));
    // The trailing Z marks UTC, so no zone definition is needed to read the times: 19:00 plus 90
    // minutes is 20:30.
    EXPECT_TRUE(text.contains("\r\nDTSTART:20260115T190000Z\r\nDTEND:20260115T203000Z\r\n"));
}
