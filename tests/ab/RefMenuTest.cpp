// The "Reference (B)" submenu's rows for a few states, and a picture of one for the eye.
#include "RefMenu.h"

#include <QAction>
#include <QApplication>
#include <QMenu>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Copies of an action's values, so they can still be read after the menu is filled again.
struct Row {
    std::string title;
    bool ticked;
    bool enabled;
};

// Separators are kept as "---", so an index into the result is also an index into menu.actions().
std::vector<Row> rows(QMenu& menu) {
    std::vector<Row> out;
    for (QAction* a : menu.actions())
        out.push_back({a->isSeparator() ? "---" : a->text().toStdString(), a->isChecked(), a->isEnabled()});
    return out;
}

TEST(RefMenu, RowsFollowTheReferenceTheAppsAndThePlugin) {
    // Must be set before QApplication is created, which picks its platform then; offscreen needs
    // no display.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    int argc = 1;
    char name[] = "ab_menu_test";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);

    std::string chosen = "-";
    int toggles = 0;
    RefMenu m;
    // The first flag adds "playing" to the row. A false second flag adds "not paused or played by
    // A/B", as for Chromium.
    m.apps = {{"mpv", "mpv", true, true}, {"reaper", "REAPER", false, true}, {"chromium", "Chromium", false, false}};
    m.aSource = "app:chromium";
    m.refApp = "app:mpv";
    m.isDaw = [](const std::string& id) { return id == "reaper"; };
    m.choose = [&](const std::string& r) { chosen = r; };
    m.toggleRefLocal = [&] { ++toggles; };

    QMenu menu;
    m.fill(&menu);
    std::vector<Row> r = rows(menu);
    // An ASSERT, since the checks below index up to r[7].
    ASSERT_EQ(r.size(), 8u);
    EXPECT_EQ(r[0].title, "None");
    EXPECT_FALSE(r[0].ticked);
    EXPECT_EQ(r[1].title, "---");
    EXPECT_EQ(r[2].title, "mpv  ·  playing");
    EXPECT_TRUE(r[2].ticked);
    EXPECT_EQ(r[3].title, "REAPER");
    EXPECT_EQ(r[4].title, "Chromium  ·  now A  ·  not paused or played by A/B");
    EXPECT_EQ(r[6].title, "Always Play the Reference on This Mac");
    EXPECT_EQ(r[7].title, "You hear it only while B is on");
    EXPECT_FALSE(r[7].enabled);
    // trigger() runs the handler before it returns, so the choice can be checked at once. It comes
    // back as "app:" plus the id, not the title shown.
    menu.actions()[3]->trigger();
    EXPECT_EQ(chosen, "app:reaper");
    menu.actions()[6]->trigger();
    EXPECT_EQ(toggles, 1);

    // The plug-in is connected: the DAW is left out. The chosen app is not running: it
    // waits, ticked, without an action. Always-local changes the note.
    m.pluginPresent = true;
    m.refApp = "app:vlc";
    m.refName = "VLC";
    m.refAlwaysLocal = true;
    // Fills the same menu a second time. Comparing the whole list of titles also shows that the
    // old rows were replaced, not added to.
    m.fill(&menu);
    r = rows(menu);
    std::vector<std::string> titles;
    for (const Row& row : r) titles.push_back(row.title);
    EXPECT_EQ(titles, (std::vector<std::string>{"None", "---", "mpv  ·  playing",
                                                "Chromium  ·  now A  ·  not paused or played by A/B",
                                                "VLC  ·  waiting for it to open", "---",
                                                "Always Play the Reference on This Mac",
                                                "You hear it whether A or B is on"}));
    // Row 4 is now VLC, the waiting reference, and row 6 the always-local switch.
    EXPECT_TRUE(r[4].ticked);
    EXPECT_FALSE(r[4].enabled);
    EXPECT_TRUE(r[6].ticked);

    menu.adjustSize();
    // Saved in RV_SHOT_DIR if that is set, otherwise in /tmp.
    const char* shot = std::getenv("RV_SHOT_DIR");
    menu.grab().save(QString::fromStdString(std::string(shot ? shot : "/tmp") + "/ab_ref_menu.png"));
}

}  // namespace
