// The scheduling dialog, the booking flow and the Meetings submenu under a Qt platform without
// a display (offscreen by default; set QT_QPA_PLATFORM=xcb under Xvfb for a real window).
#include "TestEnv.h"

#include "History.h"
#include "MeetingDialog.h"
#include "MeetingMenu.h"
#include "Settings.h"

#include <QAction>
#include <QApplication>
#include <QCalendarWidget>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeEdit>

#include <gtest/gtest.h>

using namespace rv;
using rvtest::utc;

// Qt's font database keeps fontconfig's caches until the process ends.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace {

// Runs the real widgets without a user: the dialog and the menu are built as usual, and callbacks
// play the part of the person at the screen. In the menu tests a Rig joins a MeetingBook, a
// MeetingMenu and a clock; a function fills in each dialog, and a list of button numbers answers
// the alerts. The results are read from the book, the clipboard text, the flashes and the menu
// rows. The last test lets a real message box open and works it from a timer. A QApplication must
// exist before the first widget, so the tests call this function first, directly or through the
// Rig.
QApplication& app() {
    // Static because QApplication keeps a reference to argc and uses argv for as long as it lives.
    static int argc = 1;
    static char name[] = "meetings_ui_test";
    static char* argv[] = {name, nullptr};
    // Made once and shared by the tests, as a process can have just one. It is not deleted, so no
    // widget can outlive it.
    static QApplication* a = new QApplication(argc, argv);
    return *a;
}

// The order of the members counts. `book` comes after the state its options use, and bookOptions()
// calls app() before the actions are made. `menu` comes last because it takes the addresses of the
// book and the three actions. The callbacks hold `this`, so a Rig can't be moved.
struct Rig {
    QTemporaryDir dir;
    Settings settings{std::filesystem::path(dir.path().toStdString()) / "settings.json"};
    std::int64_t now = utc(2026, 1, 15, 14, 37);
    int listeners = 0;
    QString base = "https://ruvostream.com/u/x";
    QString clipboard;
    std::vector<MeetingAlert> alerts;
    std::vector<int> answers;  // one per alert, 0 when run out
    std::vector<QString> flashes;
    std::vector<std::string> passwords;
    // Plays the user: it fills in the dialog it gets and returns true to accept it or false to
    // cancel. With none set, the dialog counts as cancelled.
    std::function<bool(MeetingDialog&)> dialog;
    int dialogs = 0;
    MeetingBook book{bookOptions()};
    QAction pw{"Session Password…"}, hist{"Session History…"}, chime{"Sound When Someone Joins"};
    MeetingMenu menu{menuOptions()};

    MeetingBook::Options bookOptions() {
        app();
        MeetingBook::Options o;
        o.settings = &settings;
        o.now = [this] { return now; };
        o.baseLink = [this] { return base; };
        o.listenerCount = [this] { return listeners; };
        o.setSessionPassword = [this](const std::string& p) { passwords.push_back(p); };
        o.flash = [this](const QString& t, double) { flashes.push_back(t); };
        o.localZone = rvtest::london();
        return o;
    }
    MeetingMenu::Options menuOptions() {
        MeetingMenu::Options o;
        o.book = &book;
        o.alert = [this](const MeetingAlert& a) {
            alerts.push_back(a);
            // The answer goes by the position in `alerts`, which keeps growing through a test. A
            // second alert therefore needs a second entry, unless `alerts` was cleared in between.
            const size_t i = alerts.size() - 1;
            return i < answers.size() ? answers[i] : 0;
        };
        o.runDialog = [this](MeetingDialog& d) {
            ++dialogs;
            return dialog ? dialog(d) : false;
        };
        o.setClipboard = [this](const QString& t) { clipboard = t; };
        o.flash = [this](const QString& t, double) { flashes.push_back(t); };
        // These actions belong to the Rig, and the menu places them under its own rows. The same
        // three must turn up again each time the menu is filled.
        o.tail = {&pw, &hist, &chime};
        return o;
    }
};

// Writes separators as "---", so one list comparison covers both the rows and their grouping.
QStringList titles(const QMenu& menu) {
    QStringList out;
    for (QAction* a : menu.actions()) out << (a->isSeparator() ? QString("---") : a->text());
    return out;
}

// Wants the exact text, with the ellipsis and any "(now)", and returns null when no row has it.
QAction* find(const QMenu& menu, const QString& text) {
    for (QAction* a : menu.actions()) {
        if (a->text() == text) return a;
    }
    return nullptr;
}

}  // namespace

TEST(MeetingDialogTest, ProposesTheNextWholeHourAfterAnHour) {
    app();
    // Minutes are dropped towards the next hour: 14:37 proposes 15:00. From 23:10 that is
    // midnight, so the day has to move on with it. In July 13:05 UTC is already 14:05 in London,
    // which gives 15:00 and not 14:00.
    const struct {
        std::int64_t now;
        QDate day;
        QTime time;
    } cases[] = {
        {utc(2026, 1, 15, 14, 37), {2026, 1, 15}, {15, 0}},
        {utc(2026, 1, 15, 23, 10), {2026, 1, 16}, {0, 0}},
        {utc(2026, 7, 15, 13, 5), {2026, 7, 15}, {15, 0}},  // 14:05 summer time
    };
    for (const auto& c : cases) {
        MeetingDialog d(rvtest::london(), c.now, "");
        EXPECT_EQ(d.dayPicker()->selectedDate(), c.day);
        EXPECT_EQ(d.timePicker()->time(), c.time);
        // The earliest day that can be picked is today in the local zone.
        EXPECT_EQ(d.dayPicker()->minimumDate(), QDateTime::fromSecsSinceEpoch(c.now, rvtest::london()).date());
        EXPECT_EQ(d.mins(), 60);
    }
}

TEST(MeetingDialogTest, ZoneChoicesAndTheSummaryLine) {
    app();
    // The third argument is the zone to preselect, here Tokyo.
    MeetingDialog d(rvtest::london(), utc(2026, 1, 15, 14, 37), "Asia/Tokyo");
    QComboBox* zones = d.zoneBox();
    EXPECT_EQ(zones->itemText(0), "Your time (London)");
    EXPECT_EQ(zones->count(), 13);  // local, separator, the other eleven
    // The local zone stands first as "Your time" and must not be listed a second time under its
    // own name.
    EXPECT_EQ(zones->findText("London"), -1);
    EXPECT_EQ(zones->currentText(), "Tokyo");
    QStringList lengths;
    for (int i = 0; i < d.lengthBox()->count(); ++i) lengths << d.lengthBox()->itemText(i);
    EXPECT_EQ(lengths, QStringList({"30 min", "1 hour", "1 h 30 min", "2 hours", "3 hours", "4 hours", "6 hours", "8 hours"}));

    zones->setCurrentIndex(0);
    EXPECT_EQ(d.summary()->text(), "Thursday 15 January 2026 at 15:00");
    // Changing the zone keeps the time in the field and moves the instant: 15:00 now means New
    // York, which is 20:00 in London. It is not converted to 10:00.
    zones->setCurrentIndex(zones->findData("America/New_York"));
    EXPECT_EQ(d.summary()->text(), "Thu 15 Jan at 15:00 New York time\n20:00 your time");
    d.timePicker()->setTime(QTime(9, 0));
    // 09:00 in New York in January is 14:00 UTC.
    EXPECT_EQ(d.whenLabel().when().start, utc(2026, 1, 15, 14, 0));
    EXPECT_EQ(d.zoneId(), "America/New_York");

    // The day the clocks change: the dialog says which time it took.
    zones->setCurrentIndex(0);
    d.dayPicker()->setSelectedDate(QDate(2026, 3, 29));
    d.timePicker()->setTime(QTime(1, 30));
    EXPECT_EQ(d.summary()->text(), "Sunday 29 March 2026 at 02:30\n01:30 does not exist that day (clocks go forward): 02:30 is taken");
    // The time field still holds 01:30 from the step before; just the day changes.
    d.dayPicker()->setSelectedDate(QDate(2026, 10, 25));
    EXPECT_EQ(d.summary()->text(), "Sunday 25 October 2026 at 01:30\n01:30 comes twice that day (clocks go back): the first is taken");
    EXPECT_EQ(d.whenLabel().when().start, utc(2026, 10, 25, 0, 30));
}

TEST(MeetingMenuTest, BookingInAnotherZoneStoresItsWallClockTime) {
    Rig r;
    r.dialog = [](MeetingDialog& d) {
        // Spaces and the newline are trimmed before storing. The address below has no @, so it is
        // stored as empty while the booking still goes through.
        d.nameField()->setText("  Ana Lopez \n");
        d.emailField()->setText("ana.example.com");
        d.zoneBox()->setCurrentIndex(d.zoneBox()->findData("America/New_York"));
        d.dayPicker()->setSelectedDate(QDate(2026, 1, 20));
        d.timePicker()->setTime(QTime(9, 0));
        d.lengthBox()->setCurrentIndex(d.lengthBox()->findData(90));
        return true;
    };
    // Picks the third button, "Email…". Its label is the one for a meeting without an address;
    // with one it reads "Email to Client".
    r.answers = {2};
    r.menu.scheduleMeeting();
    ASSERT_EQ(r.book.meetings().size(), 1);
    const Meeting m = r.book.meetings().front();
    EXPECT_TRUE(meeting::isCode(m.code));
    EXPECT_EQ(m.client, "Ana Lopez");
    EXPECT_EQ(m.email, "");
    // 09:00 in New York is stored as 14:00 UTC, and the zone is kept beside it so that the
    // invitation can name the client's time.
    EXPECT_EQ(m.start, utc(2026, 1, 20, 14, 0));
    EXPECT_EQ(m.mins, 90);
    EXPECT_EQ(m.zone, "America/New_York");
    // The book also remembers the zone by itself, apart from the meeting.
    EXPECT_EQ(r.book.meetingZone(), "America/New_York");
    EXPECT_EQ(r.clipboard, r.book.inviteFor(m));
    ASSERT_EQ(r.alerts.size(), 1u);
    EXPECT_EQ(r.alerts[0].message, "Meeting scheduled");
    EXPECT_EQ(r.alerts[0].informative, "The invite is copied. Paste it to your client:\n\n" + r.clipboard);
    EXPECT_EQ(r.alerts[0].buttons, QStringList({"OK", "Add to My Calendar", "Email…"}));
}

TEST(MeetingMenuTest, PastStartIsRefusedAndNoBaseLinkNoBooking) {
    Rig r;
    int runs = 0;
    r.dialog = [&](MeetingDialog& d) {
        d.nameField()->setText("Bo");
        d.emailField()->setText("bo@example.com");
        d.dayPicker()->setSelectedDate(QDate(2026, 1, 15));
        // The first run picks 14:00, which is before the clock's 14:37, and the second picks
        // 16:00. The refusal must bring the dialog back instead of giving up the booking.
        d.timePicker()->setTime(++runs == 1 ? QTime(14, 0) : QTime(16, 0));
        return true;
    };
    r.menu.scheduleMeeting();
    EXPECT_EQ(runs, 2);
    // One alert for the refused time and one for the booking that followed.
    ASSERT_EQ(r.alerts.size(), 2u);
    EXPECT_EQ(r.alerts[0].message, "That time has passed");
    EXPECT_EQ(r.alerts[1].buttons.last(), "Email to Client");
    ASSERT_EQ(r.book.meetings().size(), 1);
    EXPECT_EQ(r.book.meetings().front().start, utc(2026, 1, 15, 16, 0));

    // With no base link there is nothing to send a client, so the booking stops before the dialog
    // opens and `runs` stays at 2.
    r.base.clear();
    r.alerts.clear();
    r.menu.scheduleMeeting();
    EXPECT_EQ(runs, 2);
    ASSERT_EQ(r.alerts.size(), 1u);
    EXPECT_EQ(r.alerts[0].message, "Sign in first");
    // Nor is the link of a stored meeting handed out without a base link.
    r.clipboard.clear();
    r.menu.meetingCopyLink(r.book.meetings().front().code);
    EXPECT_TRUE(r.clipboard.isEmpty());
    EXPECT_EQ(r.alerts.back().message, "Sign in first");
}

TEST(MeetingMenuTest, MenuRowsAndEntryActions) {
    Rig r;
    QMenu menu;
    r.menu.fillMeetingsMenu(&menu);
    EXPECT_EQ(titles(menu), QStringList({"Schedule Meeting…", "No meetings booked", "---", "Session Password…",
                                         "Session History…", "Sound When Someone Joins"}));
    EXPECT_FALSE(find(menu, "No meetings booked")->isEnabled());

    // The fields are code, client, email, start, minutes and zone. At the 14:00 tick this one has
    // been over for an hour, the second is running until 14:30 and the third is due the next day.
    Meeting past{"pastmeeting", "Old", "", utc(2026, 1, 15, 12, 0), 60, ""};
    Meeting ended{"endedmeets", "Cara", "cara@example.com", utc(2026, 1, 15, 13, 0), 90, ""};
    Meeting later{"latermeets", "", "", utc(2026, 1, 16, 9, 0), 30, ""};
    // Saved out of order; the menu rows below still have to follow the start times.
    r.book.saveMeetings({later, past, ended});
    r.now = utc(2026, 1, 15, 14, 0);
    // This tick while the meeting runs is needed: it puts the meeting in force, so that the later
    // tick can hold it past its end.
    r.book.meetingTick();  // the 13:00 meeting is in force
    r.now = utc(2026, 1, 15, 14, 40);
    r.listeners = 1;
    r.book.meetingTick();  // ended ten minutes ago, kept while a listener stays
    ASSERT_EQ(r.book.meetingOn(), "endedmeets");
    // Fills the same menu again, so the old rows have to go first or they would appear twice. The
    // 12:00 meeting is left out although its record is still within its two days.
    r.menu.fillMeetingsMenu(&menu);
    EXPECT_EQ(titles(menu), QStringList({"Schedule Meeting…", "---", "Thu 15 Jan, 13:00 · Cara (now)",
                                         "Fri 16 Jan, 09:00 · Client", "---", "Session Password…", "Session History…",
                                         "Sound When Someone Joins"}));
    QMenu* entry = find(menu, "Thu 15 Jan, 13:00 · Cara (now)")->menu();
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(titles(*entry), QStringList({"cara@example.com", "---", "Copy Invite", "Copy Link Only", "Email Invite…",
                                           "Add to My Calendar", "---", "Cancel Meeting"}));
    // The action carries the meeting's code, not a position, so it still means the same meeting if
    // the list changes.
    EXPECT_EQ(find(*entry, "Copy Link Only")->data().toString(), "endedmeets");

    find(*entry, "Copy Invite")->trigger();
    EXPECT_EQ(r.clipboard, r.book.inviteFor(ended));
    EXPECT_EQ(r.flashes.back(), "Invite copied");
    find(*entry, "Copy Link Only")->trigger();
    EXPECT_EQ(r.clipboard, "https://ruvostream.com/u/x?m=endedmeets&at=" + QString::number(ended.start) + "&len=90");
    EXPECT_EQ(r.flashes.back(), "Meeting link copied");

    r.answers = {1};  // "Keep It"
    find(*entry, "Cancel Meeting")->trigger();
    EXPECT_EQ(r.alerts.back().message, "Cancel the meeting with Cara?");
    EXPECT_EQ(r.alerts.back().buttons, QStringList({"Cancel Meeting", "Keep It"}));
    EXPECT_TRUE(r.book.meetingWithCode("endedmeets"));
    // The alert before took the first entry, so the 0 for "Cancel Meeting" has to stand second.
    r.answers = {1, 0};
    // Drops the password set when the meeting came into force, so that the list holds just what
    // the cancelling sets.
    r.passwords.clear();
    find(*entry, "Cancel Meeting")->trigger();
    EXPECT_FALSE(r.book.meetingWithCode("endedmeets"));
    EXPECT_EQ(r.book.meetingOn(), "");
    // Back to the usual password, which is empty because none was stored.
    EXPECT_EQ(r.passwords, std::vector<std::string>{""});

    // Once the meeting clock has ended it, a past meeting leaves the menu.
    r.menu.fillMeetingsMenu(&menu);
    EXPECT_EQ(titles(menu).mid(0, 4), QStringList({"Schedule Meeting…", "---", "Fri 16 Jan, 09:00 · Client", "---"}));
    r.menu.meetingCopy("gonegonego");  // gone: nothing happens
}

// The scheduling dialog as the producer sees it, saved for a look.
TEST(MeetingDialogTest, Screenshot) {
    app();
    MeetingDialog d(rvtest::london(), utc(2026, 1, 15, 14, 37), "America/New_York");
    d.nameField()->setText("Ana Lopez");
    d.show();
    // The window has to be shown by the platform before it is grabbed, or the picture may miss its
    // final layout.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&d));
    const QImage shot = d.grab().toImage();
    EXPECT_GT(shot.width(), 300);
    // The folder comes from the environment, with /tmp when it is not set; the save below fails if
    // the folder doesn't exist.
    const char* dir = std::getenv("RV_SHOT_DIR");
    const QString path = QString::fromLocal8Bit(dir ? dir : "/tmp") + "/meeting-dialog.png";
    EXPECT_TRUE(shot.save(path));
    std::printf("screenshot: %s\n", path.toLocal8Bit().constData());
}

// Listener names reach the history alert as plain text: markup in a name is shown, not obeyed.
TEST(HistoryDialogTest, NamesAreShownAsPlainTextAndCopyCopies) {
    app();
    QString clipboard;
    // No alert callback is set here, so a real QMessageBox opens. This is the way to see which
    // text format the label gets.
    History::Options o;
    o.readVisits = [] {
        HistorySnapshot s;
        s.running = true;
        s.start = utc(2026, 1, 15, 10, 0) * 1000;
        s.visits = {{"<b>Bo</b> <a href='https://evil.example'>x</a>", s.start, 0}};
        return s;
    };
    o.nowMs = [] { return utc(2026, 1, 15, 10, 5) * 1000; };
    o.localZone = rvtest::london();
    o.setClipboard = [&](const QString& t) { clipboard = t; };
    QString shownText;
    // Starts as AutoText, so the check for PlainText passes only if the label was found and says
    // so itself.
    Qt::TextFormat shownFormat = Qt::AutoText;
    bool seen = false;
    QTimer poll;
    // showHistory() blocks while the box is open, so the test has to act from a timer that runs
    // inside the box's own event loop.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        // Waits for later ticks until the box is on the screen, and `seen` keeps it from being
        // handled twice.
        if (!box || !box->isVisible() || seen) return;
        seen = true;
        // The box has several labels, and the word "joined" picks out the one with the history
        // text.
        for (QLabel* label : box->findChildren<QLabel*>()) {
            if (label->text().contains("joined")) {
                shownText = label->text();
                shownFormat = label->textFormat();
            }
        }
        const char* dir = std::getenv("RV_SHOT_DIR");
        box->grab().save(QString::fromLocal8Bit(dir ? dir : "/tmp") + "/history-alert.png");
        for (QAbstractButton* b : box->buttons()) {
            // The click closes the box as well, which lets showHistory() return; without it the
            // test would hang.
            if (b->text() == "Copy") b->click();
        }
    });
    // Has to start before showHistory(), since no line after that call runs until the box is
    // closed.
    poll.start(10);
    History(o).showHistory();
    ASSERT_TRUE(seen);
    EXPECT_EQ(shownFormat, Qt::PlainText);
    EXPECT_EQ(shownText, "Started 10:00 · running for 5:00\n\n<b>Bo</b> <a href='https://evil.example'>x</a> · joined 10:00 · 5:00 (here now)\n");
    // The copied text is the same as the text on show, with the markup left as typed.
    EXPECT_EQ(clipboard, shownText);
}
