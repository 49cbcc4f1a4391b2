// The session history text and dialog, and the account page's hand-off against a fake
// accounts call.
#include "TestEnv.h"

#include "History.h"

#include <gtest/gtest.h>

using namespace rv;

namespace {
// Turns visit times into the history text and checks the dialog, the account page hand-off and the
// help link around it. Times here are in milliseconds, unlike the meeting tests, which count in
// seconds. A visit is a name, a start and an end, where an end of 0 means the listener is still
// here. A History gets its surroundings as callbacks, so the tests read what it showed, copied,
// asked for or opened. The account tests keep the reply callback and call it themselves, which
// lets them act before the reply or after the History is gone.
std::int64_t ms(int h, int m, int s = 0) { return rvtest::utc(2026, 1, 15, h, m) * 1000 + s * 1000; }
}  // namespace

// Fractions are cut off, not rounded (59.9 gives 0:59), and a negative length counts as zero.
// Hours show up from 3600 seconds on: 37230 is 10 × 3600 + 20 × 60 + 30, so 10:20:30.
TEST(History, DurationText) {
    const struct {
        double secs;
        const char* text;
    } cases[] = {{59.9, "0:59"}, {3600, "1:00:00"}, {-5, "0:00"}, {3599, "59:59"}, {37230, "10:20:30"}};
    for (const auto& c : cases) EXPECT_EQ(durationText(c.secs), c.text) << c.secs;
}

TEST(History, TextTable) {
    const QTimeZone london = rvtest::london();
    HistorySnapshot none;
    EXPECT_EQ(historyText(none, ms(10, 30), london), "Nobody has joined yet.");

    // Two visits of one name add up and the line says the name is here; unnamed listeners share
    // one "Guest" line.
    HistorySnapshot s;
    s.running = true;
    s.start = ms(10, 0);
    // Ana's first visit gives 5 minutes and her open one runs from 10:20 to the 10:30 passed as
    // now, 15:00 together. The three unnamed visits of a minute each give 3:00, joined at the
    // earliest of them, 10:01.
    s.visits = {{"Ana", ms(10, 0), ms(10, 5)}, {"", ms(10, 1), ms(10, 2)}, {"", ms(10, 3), ms(10, 4)},
                {"Ana", ms(10, 20), 0},       {"", ms(10, 6), ms(10, 7)}};
    EXPECT_EQ(historyText(s, ms(10, 30), london),
              "Started 10:00 · running for 30:00\n\n"
              "Ana · joined 10:00 · 15:00 (here now)\n"
              "Guest · joined 10:01 · 3:00\n");
    // Once over, the length comes from the end and not from now: 10:00:00 to 11:02:03 is 1:02:03,
    // though the text is asked for at 12:00.
    s.running = false;
    s.end = ms(11, 2, 3);
    // Markup in a name passes through unchanged, so whatever shows this text has to treat it as
    // plain text.
    s.visits = {{"<b>Bo</b>", ms(10, 0), ms(11, 0)}};
    EXPECT_EQ(historyText(s, ms(12, 0), london),
              "Started 10:00 · lasted 1:02:03\n\n<b>Bo</b> · joined 10:00 · 1:00:00\n");
}

TEST(History, SnapshotOfTheVisitList) {
    const std::vector<HistorySnapshot::Visit> over = {{"a", ms(10, 0), ms(10, 40)}, {"b", ms(10, 5), ms(10, 30)}};
    HistorySnapshot s = historySnapshot(over, ms(10, 0));
    EXPECT_FALSE(s.running);
    // The end is the latest end in the list, not that of the last entry: "a" left at 10:40, after
    // "b" at 10:30.
    EXPECT_EQ(s.end, ms(10, 40));
    EXPECT_EQ(historyText(s, ms(12, 0), rvtest::london()).section('\n', 0, 0), "Started 10:00 · lasted 40:00");
    std::vector<HistorySnapshot::Visit> on = over;
    // A single open visit is enough to make the session count as running, though the others have
    // ended.
    on.push_back({"c", ms(10, 50), 0});
    s = historySnapshot(on, ms(10, 0));
    EXPECT_TRUE(s.running);
    EXPECT_EQ(s.visits.size(), 3u);
    EXPECT_EQ(historyText(s, ms(11, 0), rvtest::london()).section('\n', 0, 0), "Started 10:00 · running for 1:00:00");
}

TEST(History, DialogCopiesItsTextOnCopy) {
    std::vector<MeetingAlert> shown;
    QString clipboard;
    // The index of the button the alert returns: 1 is Copy and 0 is OK. The alert lambda holds it
    // by reference, so changing it below changes the next answer.
    int answer = 1;
    History::Options o;
    o.readVisits = [] {
        HistorySnapshot s;
        s.start = ms(10, 0);
        s.running = true;
        s.visits = {{"Ana", ms(10, 0), 0}};
        return s;
    };
    o.nowMs = [] { return ms(10, 10); };
    o.localZone = rvtest::london();
    o.alert = [&](const MeetingAlert& a) {
        shown.push_back(a);
        return answer;
    };
    o.setClipboard = [&](const QString& t) { clipboard = t; };
    History h(o);
    h.showHistory();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].message, "Session history");
    EXPECT_EQ(shown[0].buttons, QStringList({"OK", "Copy"}));
    EXPECT_EQ(clipboard, shown[0].informative);
    EXPECT_TRUE(clipboard.contains("Ana · joined 10:00 · 10:00 (here now)"));
    // Emptied first, so that text left from the Copy round can't hide a copy made on OK.
    clipboard.clear();
    answer = 0;
    h.showHistory();
    EXPECT_TRUE(clipboard.isEmpty());
}

// The account page: a signed-in producer gets the page with a hand-off code when the service
// gives a sound one, else the plain page.
TEST(History, AccountPageHandoffTable) {
    // Well formed, so the rows that use it fall back to the plain page because of their "ok" value
    // alone.
    const std::string good(32, 'a');
    // A code counts when it is 32 lower-case hex digits and "ok" is the JSON value true. The row
    // ending in "&" is also 32 characters long, so a check of the length alone would let it into
    // the address. `reply` and `ok` are the two arguments of the callback: the body, and whether
    // the call itself went through.
    const struct {
        const char* name;
        std::string token;
        bool apiOverride;
        bool answered;
        nlohmann::json reply;
        bool ok;
        const char* opened;  // "" for nothing
        bool asked;
    } cases[] = {
        {"no token", "", false, false, {}, false, "https://ruvostream.com/account", false},
        {"test setup", "tok", true, false, {}, false, "", false},
        {"good code", "tok", false, true, {{"ok", true}, {"code", "0123456789abcdef0123456789abcdef"}}, true,
         "https://ruvostream.com/account?h=0123456789abcdef0123456789abcdef", true},
        {"upper-case hex", "tok", false, true, {{"ok", true}, {"code", "0123456789ABCDEF0123456789ABCDEF"}}, true,
         "https://ruvostream.com/account", true},
        {"short code", "tok", false, true, {{"ok", true}, {"code", "abc"}}, true, "https://ruvostream.com/account", true},
        {"refused", "tok", false, true, {{"ok", false}, {"code", good}}, true, "https://ruvostream.com/account", true},
        {"ok as text", "tok", false, true, {{"ok", "true"}, {"code", good}}, true, "https://ruvostream.com/account", true},
        {"code as number", "tok", false, true, {{"ok", true}, {"code", 12}}, true, "https://ruvostream.com/account", true},
        {"transport failure", "tok", false, true, nlohmann::json::object(), false, "https://ruvostream.com/account", true},
        {"code with a query", "tok", false, true, {{"ok", true}, {"code", "0123456789abcdef0123456789abcde&"}}, true,
         "https://ruvostream.com/account", true},
    };
    for (const auto& c : cases) {
        std::vector<QUrl> opened;
        std::vector<std::pair<std::string, History::Fields>> asked;
        // Holds the callback instead of answering inside the call, so the test can look at the
        // moment between question and reply.
        History::Reply pending;
        History::Options o;
        o.token = [&] { return c.token; };
        o.apiOverride = c.apiOverride;
        o.accountPage = "https://ruvostream.com/account";
        o.openUrl = [&](const QUrl& u) { opened.push_back(u); };
        o.accounts = [&](const std::string& action, const History::Fields& f, History::Reply done) {
            asked.emplace_back(action, f);
            pending = std::move(done);
        };
        History h(o);
        h.openAccountPage();
        EXPECT_EQ(!asked.empty(), c.asked) << c.name;
        if (c.asked) {
            EXPECT_EQ(asked[0].first, "handoff") << c.name;
            EXPECT_EQ(asked[0].second, (History::Fields{{"token", c.token}})) << c.name;
            // The page has to wait for the reply, since the code it may carry is not known before.
            EXPECT_TRUE(opened.empty()) << c.name << ": opened before the reply";
            pending(c.reply, c.ok);
        }
        if (std::string(c.opened).empty()) {
            EXPECT_TRUE(opened.empty()) << c.name;
        } else {
            ASSERT_EQ(opened.size(), 1u) << c.name;
            EXPECT_EQ(opened[0].toString().toStdString(), c.opened) << c.name;
        }
    }
}

TEST(History, ReplyAfterTheHistoryIsGoneDoesNothing) {
    // These two outlive the block below, because the lambdas refer to them after the History has
    // been destroyed.
    History::Reply pending;
    int opened = 0;
    {
        History::Options o;
        o.token = [] { return std::string("tok"); };
        o.openUrl = [&](const QUrl&) { ++opened; };
        o.accounts = [&](const std::string&, const History::Fields&, History::Reply done) { pending = std::move(done); };
        History h(o);
        h.openAccountPage();
    }
    // This reply would open the page if the History were still there. The callback has to notice
    // that its owner is gone and must not touch it.
    pending({{"ok", true}, {"code", std::string(32, 'a')}}, true);
    EXPECT_EQ(opened, 0);
}

TEST(History, HelpOpensTheSupportPage) {
    std::vector<QUrl> opened;
    History::Options o;
    o.supportPage = "https://ruvostream.com/support";
    o.openUrl = [&](const QUrl& u) { opened.push_back(u); };
    // A temporary is enough here, as the page opens within the call and no reply is awaited.
    History(o).openHelp();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].toString(), "https://ruvostream.com/support");
}
