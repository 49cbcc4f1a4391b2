#include "Dispatch.h"
#include "MainWindow.h"
#include "WindowsRig.h"

#include <QAbstractButton>
#include <QMenu>
#include <QPainter>
#include <QPixmap>

#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace std::chrono_literals;

struct MainRig : WindowsRig {
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point clock = start;
    rv::MainQueue queue{[this] { return clock; }};
    bool pluginPresent = false;
    std::unique_ptr<MainWindow> main;

    explicit MainRig(QWidget* panel = nullptr) {
        MainWindow::Deps d;
        d.server = &server;
        d.view = view.get();
        d.video = video.get();
        d.queue = &queue;
        d.uptime = [this] { return std::chrono::duration<double>(clock - start).count(); };
        d.launchedAt = 0;
        d.pluginPresent = [this] { return pluginPresent; };
        d.createPanel = [panel] { return panel; };
        d.settings = &settings;
        d.log = [this](const std::string& line) { logs.push_back(line); };
        main = std::make_unique<MainWindow>(d);
    }
    ~MainRig() {
        if (main->window()) main->window()->hide();
    }
    double seconds() const { return std::chrono::duration<double>(clock - start).count(); }
    // Steps the injected clock 10 ms at a time up to t seconds, running what falls due.
    void runUntil(double t) {
        while (seconds() < t - 1e-9) {
            clock += 10ms;
            queue.runPending();
        }
    }
};

}  // namespace

// The launch waits 1.5 s for a plug-in: one that connects at 1.0 s keeps the window closed
// and marks the app as started for it; one at 2.0 s finds the window already open.
TEST(MainWindow, LaunchDecisionWithAPluginAtOneAndTwoSeconds) {
    {
        MainRig rig;
        rig.main->decideWindow(0);
        rig.runUntil(1.0);
        rig.server.setPluginCountForTest(1);
        rig.runUntil(3.0);
        EXPECT_EQ(rig.main->window(), nullptr);
        EXPECT_TRUE(rig.main->startedForPlugin());
    }
    {
        MainRig rig;
        rig.main->decideWindow(0);
        rig.runUntil(1.49);
        EXPECT_EQ(rig.main->window(), nullptr);
        rig.runUntil(1.5);
        ASSERT_NE(rig.main->window(), nullptr);
        EXPECT_TRUE(rig.main->visible()) << "open at 1.5 s";
        rig.runUntil(2.0);
        rig.server.setPluginCountForTest(1);
        rig.runUntil(3.0);
        EXPECT_FALSE(rig.main->startedForPlugin());
        EXPECT_TRUE(rig.main->visible());
    }
}

TEST(MainWindow, ReopenTable) {
    struct Case {
        const char* name;
        double at;
        bool startedForPlugin;
        int plugins;
        bool pluginSeen;
        bool opens;
    };
    const Case cases[] = {
        {"within 2 s of launch", 1.9, false, 0, false, false},
        {"after 2 s", 2.1, false, 0, false, true},
        {"started for the plug-in, within 8 s", 7.9, true, 0, false, false},
        {"started for the plug-in, after 8 s", 8.1, true, 0, false, true},
        {"a plug-in is connected", 30, false, 1, false, false},
        {"the session watch saw a plug-in", 30, false, 0, true, false},
    };
    for (const Case& c : cases) {
        MainRig rig;
        rig.main->setStartedForPlugin(c.startedForPlugin);
        rig.server.setPluginCountForTest(c.plugins);
        rig.pluginPresent = c.pluginSeen;
        rig.runUntil(c.at);
        EXPECT_FALSE(rig.main->applicationShouldHandleReopen()) << c.name;
        EXPECT_EQ(rig.main->visible(), c.opens) << c.name;
    }
}

// Closing without a plug-in stops screen and camera and hides the video window; with a
// plug-in connected everything stays as it is.
TEST(MainWindow, CloseRules) {
    for (int plugins : {0, 1}) {
        MainRig rig;
        rig.main->showWindow();
        rig.view->applyViewState(5, true);
        ASSERT_TRUE(rig.video->visible());
        rig.server.setPluginCountForTest(plugins);
        rig.main->window()->close();
        EXPECT_FALSE(rig.main->visible()) << "closing hides";
        if (plugins) {
            EXPECT_EQ(rig.view->viewState(), 5);
            EXPECT_TRUE(rig.video->visible());
            EXPECT_TRUE(rig.logs.empty());
        } else {
            EXPECT_EQ(rig.view->viewState(), 0);
            EXPECT_FALSE(rig.video->visible());
            EXPECT_FALSE(rig.previewWanted);
            ASSERT_EQ(rig.logs.size(), 1u);
            EXPECT_EQ(rig.logs[0], "session: app window closed, camera and screen sharing off");
        }
        rig.main->showWindow();
        EXPECT_TRUE(rig.main->visible()) << "the same window comes back";
    }
}

// The panel keeps its proportions: one uniform scale, centred, and the window's size stays
// between 0.6 and 2 times the design size.
TEST(MainWindow, PanelIsLetterboxedWithinTheSizeLimits) {
    testApp();
    QWidget* panel = new QWidget;
    MainRig rig(panel);
    rig.main->showWindow();
    QWidget* w = rig.main->window();
    EXPECT_EQ(w->size(), QSize(620, 516));
    EXPECT_EQ(w->minimumSize(), QSize(372, 310));
    EXPECT_EQ(w->maximumSize(), QSize(1240, 1032));
    EXPECT_EQ(panel->parentWidget(), w);

    struct Case { QSize window; QRect panel; };
    const Case cases[] = {
        {{620, 516}, {0, 0, 620, 516}},
        {{1000, 516}, {190, 0, 620, 516}},
        {{620, 800}, {0, 142, 620, 516}},
        {{1240, 1032}, {0, 0, 1240, 1032}},
        {{400, 400}, {0, 33, 400, 333}},
        {{100, 100}, {0, 0, 372, 310}},      // held at the minimum size
        {{3000, 3000}, {0, 0, 1240, 1032}},  // held at the maximum size
    };
    for (const Case& c : cases) {
        w->resize(c.window);
        EXPECT_EQ(panel->geometry(), c.panel) << c.window.width() << "x" << c.window.height();
        EXPECT_EQ(rig.main->panelPlace()->geometry(), c.panel);
    }
}

TEST(MainWindow, WithoutAPanelThePlaceKeepsTheSameRules) {
    MainRig rig;
    rig.main->showWindow();
    rig.main->window()->resize(1000, 516);
    EXPECT_EQ(rig.main->panelPlace()->geometry(), QRect(190, 0, 620, 516));
    EXPECT_TRUE(rig.main->panelPlace()->children().isEmpty()) << "an empty place, no stand-in panel";
    const QImage shot = rig.main->window()->grab().toImage();
    ASSERT_TRUE(shot.save(QString::fromStdString(artefactPath("main-window-empty.png"))));
    EXPECT_EQ(shot.pixelColor(100, 258), QColor(14, 14, 16)) << "the bar";
    EXPECT_EQ(shot.pixelColor(500, 258), QColor(24, 24, 28)) << "the panel's place";
}

// Where the desktop has no tray (as under the offscreen platform), the window carries the
// status menu on a button in a strip above the panel, whether the menu came before the
// window or after it; the button opens that very menu, without a nested event loop.
TEST(MainWindow, CarriesTheStatusMenuOnAButtonWithoutATray) {
    testApp();
    for (const bool menuFirst : {true, false}) {
        SCOPED_TRACE(menuFirst ? "menu before the window" : "menu after the window");
        QWidget* panel = new QWidget;
        MainRig rig(panel);
        QMenu menu;
        menu.addAction("Open RuvoStream");
        menu.addMenu("Settings")->addAction("Stream From: Plugin");
        int opened = 0;
        QObject::connect(&menu, &QMenu::aboutToShow, [&] { ++opened; });
        QPixmap icon(16, 16);
        icon.fill(Qt::blue);
        if (menuFirst) rig.main->setStatusMenu(&menu, QIcon(icon));
        rig.main->showWindow();
        EXPECT_EQ(rig.main->menuButton() != nullptr, menuFirst);
        if (!menuFirst) rig.main->setStatusMenu(&menu, QIcon(icon));
        QAbstractButton* button = rig.main->menuButton();
        ASSERT_NE(button, nullptr);
        QWidget* w = rig.main->window();
        EXPECT_EQ(w->size(), QSize(620, 546));
        EXPECT_EQ(w->minimumSize(), QSize(372, 340));
        EXPECT_EQ(w->maximumSize(), QSize(1240, 1062));
        EXPECT_EQ(panel->geometry(), QRect(0, 30, 620, 516)) << "the panel keeps its whole design size";
        EXPECT_LT(button->geometry().bottom(), 30);

        button->click();
        ASSERT_TRUE(waitFor([&] { return menu.isVisible(); }));
        EXPECT_EQ(opened, 1);
        if (menuFirst) {
            // The window with its strip, and the menu it opened, side by side.
            const QPixmap frame = w->grab(), shown = menu.grab();
            QPixmap both(frame.width() + shown.width(), std::max(frame.height(), shown.height()));
            both.fill(Qt::gray);
            QPainter p(&both);
            p.drawPixmap(0, 0, frame);
            p.drawPixmap(frame.width(), 0, shown);
            p.end();
            ASSERT_TRUE(both.save(QString::fromStdString(artefactPath("main-window-menu.png"))));
        }
        menu.hide();
    }
}
