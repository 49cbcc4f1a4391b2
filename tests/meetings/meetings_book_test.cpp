// The meeting record store and the meeting clock, driven by a clock of the test's own.
#include "TestEnv.h"

#include "MeetingBook.h"
#include "Settings.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using namespace rv;
using rvtest::utc;

namespace {

// Drives a MeetingBook through its callbacks, with a clock the test sets by hand and a settings
// file in a temporary folder. A test stores meetings, moves `now`, calls meetingTick() and reads
// back what the book passed to the password, flash and URL callbacks, which only record it here.
// The meeting in force carries over from one tick to the next, so the order of the ticks is part
// of each clock test. The store tests write to the same settings to see which records the book
// accepts, and the last ones check the calendar file and the mail link.
struct Rig {
    QTemporaryDir dir;
    Settings settings{std::filesystem::path(dir.path().toStdString()) / "settings.json"};
    std::int64_t now = utc(2026, 1, 15, 13, 0);
    int listeners = 0;
    std::vector<std::string> passwords;
    std::vector<QString> flashes;
    std::vector<QUrl> opened;
    QString base = "https://ruvostream.com/u/x";
    // Must stay below the members it uses: options() takes the address of `settings` and reads
    // `dir` while the Rig is being built. The callbacks hold `this`, so a Rig must not be copied
    // or moved.
    MeetingBook book{options()};

    MeetingBook::Options options(bool test = false) {
        MeetingBook::Options o;
        o.settings = &settings;
        o.testInstance = test;
        o.now = [this] { return now; };
        o.baseLink = [this] { return base; };
        o.listenerCount = [this] { return listeners; };
        o.setSessionPassword = [this](const std::string& p) { passwords.push_back(p); };
        o.flash = [this](const QString& t, double) { flashes.push_back(t); };
        o.openUrl = [this](const QUrl& u) { opened.push_back(u); };
        o.calendarDir = std::filesystem::path(dir.path().toStdString()) / "Downloads" / "RuvoStream";
        o.localZone = rvtest::london();
        return o;
    }
};

Meeting at(const char* code, std::int64_t start, int mins = 60, const char* client = "Ana") {
    Meeting m;
    m.code = code;
    m.client = client;
    m.start = start;
    m.mins = mins;
    return m;
}

}  // namespace

// The 60-minute meeting at 14:00: in force from 13:45 to 15:00, then kept while a listener
// stays, at most until 18:00; the usual password comes back when it ends.
TEST(MeetingClock, TickTable) {
    Rig r;
    r.settings.set("SessionPassword", "usual");
    r.book.saveMeetings({at("meetingone", utc(2026, 1, 15, 14, 0))});
    // Each row starts from the state the row before left, so the rows can't be reordered. The
    // start at 14:00 less 15 minutes gives 13:45, and the end at 15:00 plus three hours gives
    // 18:00, where even two listeners no longer hold the meeting open.
    const struct {
        int h, m, listeners;
        const char* on;
        const char* password;  // set at this tick; "-" for no change
        const char* flash;
    } steps[] = {
        {13, 44, 0, "", "-", ""},
        {13, 45, 0, "meetingone", "meetingone", "Meeting with Ana: only its link can join now"},
        {14, 59, 0, "meetingone", "-", ""},
        {15, 0, 1, "meetingone", "-", ""},
        {17, 59, 2, "meetingone", "-", ""},
        {18, 0, 2, "", "usual", "Meeting over: your usual link works again"},
        {18, 10, 2, "", "-", ""},
    };
    for (const auto& s : steps) {
        r.now = utc(2026, 1, 15, s.h, s.m);
        r.listeners = s.listeners;
        // Emptied before each tick, so that "-" proves this tick set no password; without it the
        // change made at 13:45 would still be there at 14:59.
        r.passwords.clear();
        r.flashes.clear();
        r.book.meetingTick();
        EXPECT_EQ(r.book.meetingOn(), s.on) << s.h << ":" << s.m;
        if (std::string(s.password) == "-") {
            EXPECT_TRUE(r.passwords.empty()) << s.h << ":" << s.m;
        } else {
            EXPECT_EQ(r.passwords, std::vector<std::string>{s.password}) << s.h << ":" << s.m;
        }
        EXPECT_EQ(r.flashes.empty() ? QString() : r.flashes.front(), s.flash) << s.h << ":" << s.m;
    }
}

TEST(MeetingClock, EndsAtItsEndWithoutListenersAndOverlapsTakeTheEarliest) {
    Rig r;
    // Given in the wrong order on purpose. The windows overlap: the first meeting runs from 14:00
    // to 15:00, and the second can open from 14:15 and ends at 15:30.
    r.book.saveMeetings({at("secondmeet", utc(2026, 1, 15, 14, 30), 60, ""), at("firstmeets", utc(2026, 1, 15, 14, 0))});
    EXPECT_EQ(r.book.meetings().front().code, "firstmeets");  // stored sorted by start
    r.now = utc(2026, 1, 15, 14, 40);
    r.book.meetingTick();
    EXPECT_EQ(r.book.meetingOn(), "firstmeets");
    // With no listener the first meeting ends right at 15:00, and the same tick puts the second in
    // force, with no tick in between where neither is on.
    r.now = utc(2026, 1, 15, 15, 0);
    r.book.meetingTick();
    EXPECT_EQ(r.book.meetingOn(), "secondmeet");
    EXPECT_EQ(r.flashes.back(), "Meeting with your client: only its link can join now");
    r.now = utc(2026, 1, 15, 15, 30);
    r.book.meetingTick();
    EXPECT_EQ(r.book.meetingOn(), "");
    // No SessionPassword was stored, so the password that comes back is the empty one.
    EXPECT_EQ(r.passwords.back(), "");
}

TEST(MeetingClock, OldMeetingsAreDeletedAndCancellingTheCurrentRestoresThePassword) {
    Rig r;
    r.settings.set("SessionPassword", "usual");
    const std::int64_t start = utc(2026, 1, 10, 10, 0);
    // The second start is worked out from the clock as it stands here, 12:59 on 15 January, before
    // the next line moves the clock back to the 12th.
    r.book.saveMeetings({at("oldmeeting", start), at("nowmeeting", r.now - 60)});
    r.now = start + 3600 + 172800;  // exactly two days after its end: kept
    r.book.meetingTick();
    EXPECT_EQ(r.book.meetings().size(), 2);
    // The limit is exclusive: at the end plus 172800 seconds the record stays, and one second
    // later the tick deletes it.
    r.now += 1;
    r.book.meetingTick();
    ASSERT_EQ(r.book.meetings().size(), 1);
    EXPECT_EQ(r.book.meetings().front().code, "nowmeeting");

    r.now = utc(2026, 1, 15, 13, 10);
    r.book.meetingTick();
    EXPECT_EQ(r.book.meetingOn(), "nowmeeting");
    // Cancelling restores the password at once; no further tick is needed.
    r.book.cancelMeeting("nowmeeting");
    EXPECT_EQ(r.book.meetingOn(), "");
    EXPECT_EQ(r.passwords.back(), "usual");
    EXPECT_TRUE(r.book.meetings().isEmpty());
}

TEST(MeetingStore, StoredAsJsonTextAndUnsoundRecordsAreLeftOut) {
    Rig r;
    r.book.saveMeetings({at("abcdefghjk", 100)});
    // The list is kept as one string of JSON text inside the settings, not as a nested array.
    const std::string stored = r.settings.stringOr("Meetings", "");
    EXPECT_NE(stored.find("\"code\":\"abcdefghjk\""), std::string::npos);

    // One bad record must not cost the good ones. The first has a code that would work as a path,
    // the third has no start and the last is not an object, so just the second is left.
    r.settings.set("Meetings", R"([{"code":"../../../tmp/evil","client":"x","start":5,"mins":60},
        {"code":"goodcode22","client":"Bo","email":"bo@x","start":7,"mins":30,"zone":"Asia/Tokyo"},
        {"code":"nostartxyz","mins":30}, 17])");
    const QList<Meeting> list = r.book.meetings();
    ASSERT_EQ(list.size(), 1);
    EXPECT_EQ(list[0].code, "goodcode22");
    EXPECT_EQ(list[0].email, "bo@x");
    EXPECT_EQ(list[0].zone, "Asia/Tokyo");
    // Valid JSON of the wrong shape, an object where a list is needed, reads as no meetings, as
    // does text that doesn't parse.
    r.settings.set("Meetings", R"({"code":"abcdefghjk"})");
    EXPECT_TRUE(r.book.meetings().isEmpty());
    r.settings.set("Meetings", "not json");
    EXPECT_TRUE(r.book.meetings().isEmpty());
}

TEST(MeetingStore, TestInstanceKeepsMeetingsInMemoryWithItsTestMeeting) {
    Rig r;
    MeetingBook::Options o = r.options(true);
    o.testMeeting = "testmeet42";
    o.testPassword = "tpw";
    // A second book beside r.book, with the same clock and settings, so that the settings check
    // below can tell whether a test instance writes to them.
    MeetingBook book(o);
    ASSERT_EQ(book.meetings().size(), 1);
    const Meeting m = book.meetings().front();
    EXPECT_EQ(m.client, "Test");
    // Starting a minute ago puts the test meeting in force at the first tick, with no need to move
    // the clock.
    EXPECT_EQ(m.start, r.now - 60);
    EXPECT_EQ(m.mins, 60);
    book.meetingTick();
    EXPECT_EQ(r.passwords.back(), "testmeet42");
    book.addMeeting(at("abcdefghjk", r.now + 7200));
    EXPECT_EQ(book.meetings().size(), 2);
    EXPECT_FALSE(r.settings.has("Meetings"));
    book.cancelMeeting("testmeet42");
    // Here the password that comes back is testPassword, not the stored SessionPassword.
    EXPECT_EQ(r.passwords.back(), "tpw");
}

TEST(MeetingCalendarFile, WrittenPrivatelyAndOpenedOnlyForSoundCodes) {
    Rig r;
    Meeting m = at("abcdefghjk", utc(2026, 1, 15, 14, 0));
    ASSERT_TRUE(r.book.addToCalendar(m));
    const std::filesystem::path file = r.book.calendarFile(m);
    EXPECT_EQ(file.filename(), "Session abcdefghjk.ics");
    ASSERT_EQ(r.opened.size(), 1u);
    EXPECT_EQ(r.opened[0].toLocalFile().toStdString(), file.string());
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    // Matches just the front of the link; the start and length parameters follow it.
    EXPECT_NE(text.str().find("URL:https://ruvostream.com/u/x?m=abcdefghjk"), std::string::npos);
    // Masked with all the mode bits and compared for equality, so a read bit for group or others
    // would fail the test.
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    // The code becomes part of the file name, so one that climbs out of the folder has to be
    // refused before anything is written or opened.
    m.code = "../../escape";
    EXPECT_FALSE(r.book.addToCalendar(m));
    EXPECT_EQ(r.opened.size(), 1u);
}

TEST(MeetingMail, EmailInviteOpensTheMailtoLink) {
    Rig r;
    Meeting m = at("abcdefghjk", utc(2026, 1, 15, 14, 0));
    m.email = "ana@example.com";
    r.book.emailInvite(m);
    ASSERT_EQ(r.opened.size(), 1u);
    EXPECT_EQ(r.opened[0].scheme(), "mailto");
    // Compared fully encoded, which would show an escape lost or doubled on the way through QUrl.
    EXPECT_EQ(r.opened[0].toString(QUrl::FullyEncoded), r.book.emailUrl(m));
}
