/*
 * Checks the status menu at two levels: the rows computed from a MenuState, and the Qt menu
 * rendered from them. Most cases fill a state, call statusRows and look up a row by name with
 * findRow, which also finds rows inside submenus. Expected texts are written in English and looked
 * up in the translation table, so the language file must be in place before the rows are built.
 * One case renders into a QMenu and triggers an entry to see the row come back through onAction.
 */
#include "MenuTestKit.h"
#include "StatusMenu.h"
#include "TalkControls.h"

#include <QAction>
#include <QMenu>

#include <gtest/gtest.h>

#include <functional>

namespace {

// One state and the one row it is checked on. set changes a fresh MenuState, row is the name
// findRow looks for, and args fill the placeholders of the pattern after it has been translated.
struct RowCase {
    const char* what;
    std::function<void(MenuState&)> set;
    const char* row;
    const char* pattern;  // English, as the table's key
    std::vector<QString> args;
    bool checked = false;
    bool visible = true;
    bool enabled = true;
    // Added after translation and filling, for a name that follows the pattern without being part
    // of it, as "Spotify" follows "Reference (B): ".
    QString suffix = {};
};

// The trailing booleans are checked, visible and enabled, in that order. Several cases fix a
// precedence: listeners outrank a plug-in, which outranks a running app source, and a held link
// turns "Starting…" into "Stop Streaming". viewState 4 ticks the camera row, while 1 and 2 both
// count as a shared screen. The listener pattern takes its plural ending as a second argument,
// empty for 1 and "s" for 3. A session of 3725.4 s reads 1:02:05, as 3600 + 120 + 5 with the
// fraction dropped.
std::vector<RowCase> rowCases() {
    return {
        {"signed out", [](MenuState&) {}, "_acctItem", "Not signed in", {}, false, true, false},
        {"signed out action", [](MenuState&) {}, "_acctAction", "Sign In…", {}},
        {"signing in", [](MenuState& s) { s.signingIn = true; }, "_acctItem", "Signing in…", {}, false, true, false},
        {"signed in", [](MenuState& s) { s.email = "a@b.example"; }, "_acctItem", "%@", {"a@b.example"}, false, true, false},
        {"signed in action", [](MenuState& s) { s.email = "a@b.example"; }, "_acctAction", "Sign Out", {}},
        {"sharing off", [](MenuState&) {}, "_shareItem", "Start Streaming", {}},
        {"sharing off hides the link row", [](MenuState&) {}, "_copyShareItem", "Copy Listener Link", {}, false, false},
        {"share creating", [](MenuState& s) { s.shareChildRuns = true; }, "_shareItem", "Starting… (click to cancel)", {}},
        {"share live", [](MenuState& s) { s.shareChildRuns = s.shareLinkHeld = true; }, "_shareItem", "Stop Streaming", {}},
        {"share live shows the link row", [](MenuState& s) { s.shareLinkHeld = true; }, "_copyShareItem", "Copy Listener Link", {}},
        {"nothing connected", [](MenuState&) {}, "_statusLine", "Waiting for the RuvoStream plugin", {}, false, true, false},
        {"plug-in beats the app source", [](MenuState& s) { s.plugins = 1; s.sourceRuns = true; }, "_statusLine",
         "Plugin connected · waiting for your iPhone", {}, false, true, false},
        {"app source", [](MenuState& s) { s.sourceRuns = true; }, "_statusLine", "Ready · waiting for listeners", {}, false, true, false},
        {"one listener", [](MenuState& s) { s.listeners = 1; s.plugins = 1; }, "_statusLine", "Live · %d listener%s", {"1", ""}, false, true, false},
        {"three listeners", [](MenuState& s) { s.listeners = 3; }, "_statusLine", "Live · %d listener%s", {"3", "s"}, false, true, false},
        {"address", [](MenuState& s) { s.localLink = "http://192.168.1.5:9400/"; }, "_urlLine", "Copy address  %@", {"192.168.1.5:9400/"}},
        {"mic off", [](MenuState&) {}, "_talkItem", "My Mic: Off (click to talk)", {}},
        {"mic on and live", [](MenuState& s) { s.micOn = s.micLive = true; }, "_talkItem", "My Mic: On", {}, true},
        {"mic on, music plays", [](MenuState& s) { s.micOn = true; }, "_talkItem", "My Mic: On · waits while music plays", {}, true},
        {"camera off", [](MenuState&) {}, "_camShareItem", "My Camera: Off (click to turn on)", {}},
        {"camera on", [](MenuState& s) { s.viewState = 4; }, "_camShareItem", "My Camera: On", {}, true},
        {"screen not shared", [](MenuState& s) { s.screenViewers = 2; }, "_screenItem", "Share Screen", {}},
        {"screen shared, nobody watching", [](MenuState& s) { s.viewState = 2; }, "_screenItem", "Share Screen · on", {}},
        {"screen shared, two watching", [](MenuState& s) { s.viewState = 1; s.screenViewers = 2; }, "_screenItem",
         "Share Screen · on (%d watching)", {"2"}},
        {"no reference", [](MenuState&) {}, "_abItem", "A/B: choose a Reference (B) first", {}, false, true, false},
        {"playing A", [](MenuState& s) { s.abFlags = 2; }, "_abItem", "A/B: Playing Your Mix (A)", {}},
        {"playing B", [](MenuState& s) { s.abFlags = 3; s.refName = "Spotify"; }, "_abItem", "A/B: Playing the Reference (B) · %@",
         {"Spotify"}, true},
        {"reference named", [](MenuState& s) { s.refName = "Spotify"; }, "_refItem", "Reference (B): ", {}, false, true, true, "Spotify"},
        {"reference unnamed", [](MenuState&) {}, "_refItem", "Reference (B)", {}},
        {"listeners may switch", [](MenuState& s) { s.abClient = true; }, "_abClientItem", "Listeners Can Switch A/B", {}, true},
        {"chat read", [](MenuState&) {}, "_chatItem", "Chat…", {}},
        {"chat unread", [](MenuState& s) { s.unread = 2; }, "_chatItem", "Chat… (%d new)", {"2"}},
        {"no session", [](MenuState&) {}, "_histItem", "Session History…", {}},
        {"session running", [](MenuState& s) { s.sessionSeconds = 3725.4; }, "_histItem", "Session History… · %@", {"1:02:05"}},
        {"no password", [](MenuState&) {}, "_pwItem", "Session Password…", {}},
        {"password", [](MenuState& s) { s.passwordSet = true; }, "_pwItem", "Session Password: On…", {}, true},
        {"chime", [](MenuState&) {}, "_chimeItem", "Sound When Someone Joins", {}, true},
        {"muted join", [](MenuState& s) { s.startMicMuted = true; }, "_mutedJoinItem", "Mute My Mic When Listeners Join", {}, true},
        {"plug-in source", [](MenuState& s) { s.sourceTitle = "Plugin"; }, "_sourceItem", "Stream From: ", {}, false, true, true, "Plugin"},
    };
}

// The parameter is the language column of the table, 0 for English and 1 for German.
class StatusMenuRows : public ::testing::TestWithParam<int> {};

TEST_P(StatusMenuRows, EveryStateInTheLanguage) {
    menuTestApp();
    const int lang = GetParam();
    // The file decides the language statusRows writes in and lang the column the expectation is
    // read from, so the two must agree.
    MenuLanguage language(lang == 0 ? "en" : "de");
    for (const RowCase& c : rowCases()) {
        SCOPED_TRACE(c.what);
        // The state is new for each case, so nothing carries over from the one before. The two
        // flags are set ahead of c.set, which lets a case override them; the chime case relies on
        // chimeOn and changes nothing itself.
        MenuState s;
        s.chimeOn = true;
        s.abPause = true;
        c.set(s);
        const std::vector<MenuRow> rows = statusRows(s);
        // The pointer leads into rows, so the vector has to stay alive and unchanged while r is
        // used.
        const MenuRow* r = findRow(rows, c.row);
        ASSERT_NE(r, nullptr) << c.row;
        EXPECT_EQ(r->text.toStdString(), (fillPattern(inLanguage(c.pattern, lang), c.args) + c.suffix).toStdString());
        EXPECT_EQ(r->checked, c.checked);
        EXPECT_EQ(r->visible, c.visible);
        EXPECT_EQ(r->enabled, c.enabled);
    }
}

INSTANTIATE_TEST_SUITE_P(EnglishAndGerman, StatusMenuRows, ::testing::Values(0, 1));

TEST(StatusMenu, RowsComeInTheirFinalOrder) {
    menuTestApp();
    MenuLanguage language("en");
    std::vector<std::string> names;
    // Separators are written as "-" so that their places are compared too. Hidden rows keep their
    // place: _copyShareItem is in the list although the default state makes it invisible.
    for (const MenuRow& r : statusRows(MenuState{})) names.push_back(r.kind == MenuRow::Kind::Separator ? "-" : r.name);
    const std::vector<std::string> want{"showWindow", "-", "_statusLine", "_urlLine", "-", "_shareItem", "_copyShareItem", "-",
                                        "_talkItem", "_camShareItem", "_screenItem", "abMenu", "-", "listenersMenu", "_meetItem",
                                        "settingsMenu", "-", "_acctItem", "_acctAction", "openAccountPage", "-", "openHelp", "quit"};
    EXPECT_EQ(names, want);
    // Kept in a named variable because the loops below walk vectors inside it; a temporary passed
    // to findRow would be gone before the loop body ran.
    const std::vector<MenuRow> rows = statusRows(MenuState{});
    std::vector<std::string> ab;
    for (const MenuRow& r : findRow(rows, "abMenu")->rows) ab.push_back(r.name);
    EXPECT_EQ(ab, (std::vector<std::string>{"_abItem", "_refItem", "_abClientItem", "_abPauseItem"}));
    std::vector<std::string> listeners;
    for (const MenuRow& r : findRow(rows, "listenersMenu")->rows) listeners.push_back(r.name);
    EXPECT_EQ(listeners, (std::vector<std::string>{"_chatItem", "_videoItem", "_muteItem"}));
}

TEST(StatusMenu, ScreenRowsFollowTheScreens) {
    menuTestApp();
    MenuLanguage language("en");
    MenuState s;
    s.viewState = 2;
    // Each screen is a name and an id, and shareDisplay picks the ticked one by id, not by
    // position: 11 is B.
    s.screens = {{"A", 10}, {"B", 11}};
    s.shareDisplay = 11;
    // The temporary rows live until the end of this statement, long enough for the submenu's rows
    // to be copied out.
    std::vector<MenuRow> screen = findRow(statusRows(s), "_screenItem")->rows;
    // Three fixed rows come before the screens, so two screens make five rows and one screen makes
    // four.
    ASSERT_EQ(screen.size(), 5u);
    EXPECT_EQ(screen[0].text, "Stop Sharing");
    EXPECT_FALSE(screen[0].checked);
    EXPECT_EQ(screen[2].text, "DAW Window");
    EXPECT_EQ(screen[3].text, "Entire Screen: A");
    EXPECT_FALSE(screen[3].checked);
    EXPECT_EQ(screen[4].text, "Entire Screen: B");
    EXPECT_TRUE(screen[4].checked);
    EXPECT_EQ(screen[4].data, "11");
    EXPECT_EQ(screen[4].tag, 2);

    // With nothing shared, the first row changes from an unticked command into a ticked statement.
    // The single screen has no name, so its row ends without a colon.
    s.viewState = 0;
    s.screens = {{"", 3}};
    screen = findRow(statusRows(s), "_screenItem")->rows;
    ASSERT_EQ(screen.size(), 4u);
    EXPECT_EQ(screen[0].text, "Not Sharing");
    EXPECT_TRUE(screen[0].checked);
    EXPECT_EQ(screen[3].text, "Entire Screen");
}

TEST(StatusMenu, ListenersWithMutesInTheMuteSubmenu) {
    menuTestApp();
    MenuLanguage language("de");
    MenuState s;
    s.listeners = 2;
    s.peopleRows = peopleRows({{"7:0", "Ana"}, {"9:1", "Guest"}});
    const std::vector<MenuRow> rows = statusRows(s);
    const MenuRow* mute = findRow(rows, "_muteItem");
    ASSERT_EQ(mute->rows.size(), 3u);
    EXPECT_EQ(mute->rows[0].text, "Ana");
    // The tag packs the listener's number and a bit: twice the number, plus 1 if the listener is
    // not muted. "7:0" gives 7 × 2 + 1 = 15, and the muted "9:1" gives 9 × 2 = 18.
    EXPECT_EQ(mute->rows[0].tag, 15);
    EXPECT_FALSE(mute->rows[0].checked);
    // "Guest" has a German text and is translated, while a name such as "Ana" is shown as it came.
    EXPECT_EQ(mute->rows[1].text, inLanguage("Guest", 1));
    EXPECT_EQ(mute->rows[1].tag, 18);
    EXPECT_TRUE(mute->rows[1].checked);
    EXPECT_EQ(mute->rows[2].text, inLanguage("Ticked = muted. Click a name to switch.", 1));
    EXPECT_FALSE(mute->rows[2].enabled);

    s.peopleRows = peopleRows({});
    // A second named vector, since findRow's pointer must lead into rows that outlive it; mute is
    // then aimed at the new ones.
    const std::vector<MenuRow> empty = statusRows(s);
    mute = findRow(empty, "_muteItem");
    ASSERT_EQ(mute->rows.size(), 1u);
    EXPECT_EQ(mute->rows[0].text, inLanguage("Nobody is listening yet", 1));
}

TEST(StatusMenu, RenderedMenuEscapesAmpersandsAndRunsActions) {
    // Qt requires the application object before any widget is created, and QMenu is a widget.
    menuTestApp();
    MenuLanguage language("en");
    MenuState s;
    s.peopleRows = peopleRows({{"4:0", "Tom & Jerry"}});
    std::vector<MenuRow> clicked;
    bool refsFilled = false;
    MenuRenderer renderer;
    renderer.onAction = [&](const MenuRow& r) { clicked.push_back(r); };
    // A filler is registered under a row's name and receives that row's submenu. refsFilled is
    // checked with no menu opened, so the filler has to run during render.
    renderer.fillers["_refItem"] = [&](QMenu* m) {
        refsFilled = true;
        m->addAction(QStringLiteral("Spotify"));
    };
    QMenu menu;
    renderer.render(&menu, statusRows(s));
    QMenu* listeners = nullptr;
    QMenu* ab = nullptr;
    // The submenus are found by their visible text, which works only because the language was set
    // to English above.
    for (QAction* a : menu.actions()) {
        if (a->text() == "Listeners") listeners = a->menu();
        if (a->text() == "A/B") ab = a->menu();
    }
    ASSERT_NE(listeners, nullptr);
    ASSERT_NE(ab, nullptr);
    EXPECT_TRUE(refsFilled);
    // Position 2 is _muteItem, after the chat and video rows, as the order test above fixes it.
    QMenu* mute = listeners->actions().at(2)->menu();
    ASSERT_NE(mute, nullptr);
    QAction* tom = mute->actions().at(0);
    // Qt takes a single ampersand in an action's text as the mark of a shortcut letter, so it is
    // doubled to appear as one.
    EXPECT_EQ(tom->text(), "Tom && Jerry");
    // trigger() calls the connected handler before it returns, so clicked can be read at once. The
    // tag is 4 × 2 + 1 = 9, for listener 4, who is not muted.
    tom->trigger();
    ASSERT_EQ(clicked.size(), 1u);
    EXPECT_EQ(clicked[0].action, "menuMute");
    EXPECT_EQ(clicked[0].tag, 9);
    // Rendering again replaces the rows rather than adding to them.
    const int count = menu.actions().size();
    renderer.render(&menu, statusRows(s));
    EXPECT_EQ(menu.actions().size(), count);
}

// The language rows: the system's choice first, then each language under its own name in
// every interface language; the launch's code is ticked, and each row chooses its code.
TEST(StatusMenu, LanguageRowsTickTheLanguageOfTheLaunch) {
    menuTestApp();
    MenuLanguage language("de");
    // ticked is the position in the list of codes checked below: an empty code is row 0, "fr" row
    // 3 and "hi" row 5.
    struct Case { const char* launched; int ticked; };
    for (const Case c : {Case{"", 0}, Case{"fr", 3}, Case{"hi", 5}}) {
        SCOPED_TRACE(c.launched);
        const std::vector<MenuRow> rows = languageRows(QString::fromLatin1(c.launched));
        std::vector<QString> texts, codes;
        for (const MenuRow& r : rows) {
            texts.push_back(r.text);
            codes.push_back(r.data);
            EXPECT_EQ(r.action, "chooseLanguage");
            // The address difference is the row's index in the vector. Comparing it on each row
            // also proves that no other row is ticked.
            EXPECT_EQ(r.checked, &r - rows.data() == c.ticked);
        }
        // German is in force, yet only the first text goes through the table; the languages' own
        // names stay the same.
        EXPECT_EQ(texts, (std::vector<QString>{inLanguage("Same as This Mac", 1), "English", "Deutsch", "Français",
                                               "Español", QString::fromUtf8("हिन्दी")}));
        EXPECT_EQ(codes, (std::vector<QString>{"", "en", "de", "fr", "es", "hi"}));
    }
    MenuState s;
    // The language row appears only when this flag is set; the default state in the order test has
    // none.
    s.languageRow = true;
    const std::vector<MenuRow> all = statusRows(s);
    const MenuRow* row = findRow(all, "language");
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->text, QStringLiteral("🌐 ") + inLanguage("Language", 1));
}

// Fractions are cut, not rounded, so 59.9 gives 0:59, and a negative time counts as zero. Hours
// appear from 3600 s on, and the minutes are then padded to two digits: 36061 = 10 × 3600 + 60 + 1
// gives 10:01:01, while 3599 stays 59:59.
TEST(StatusMenu, Duration) {
    EXPECT_EQ(menuDuration(59.9), "0:59");
    EXPECT_EQ(menuDuration(3600), "1:00:00");
    EXPECT_EQ(menuDuration(-5), "0:00");
    EXPECT_EQ(menuDuration(3599), "59:59");
    EXPECT_EQ(menuDuration(36061), "10:01:01");
}

}  // namespace
