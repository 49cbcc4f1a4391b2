// The status menu on a real tray: under the test X server with a tray host (trayer), a left
// click on the icon (xdotool) opens the menu, which is then saved as a picture to look at.
// Skipped when there is no X display or no tray host can be started.
#include "MenuTestKit.h"
#include "StatusItem.h"
#include "StatusMenu.h"
#include "TalkControls.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QProcess>
#include <QScreen>
#include <QSystemTrayIcon>

#include <gtest/gtest.h>

namespace {

bool waitUntil(const std::function<bool()>& done, int ms) {
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

TEST(TrayShot, LeftClickOpensTheMenu) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display";
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    menuTestApp();
    QProcess trayer;
    trayer.start("trayer", {"--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "120", "--height", "32",
                            "--SetDockType", "true", "--transparent", "false", "--tint", "0x303030"});
    if (!trayer.waitForStarted(3000)) GTEST_SKIP() << "trayer does not start";
    if (!waitUntil([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 5000)) GTEST_SKIP() << "no tray host";

    MenuLanguage language("en");
    MenuState state;
    state.listeners = 2;
    state.localLink = "http://192.168.1.5:9400/";
    state.micOn = state.micLive = true;
    state.email = "studio@example.com";
    state.sourceTitle = "mpv Player";
    state.peopleRows = peopleRows({{"7:0", "Ana & Bo"}, {"9:1", "Guest"}});
    MenuRenderer renderer;
    int clicks = 0;
    renderer.onAction = [&](const MenuRow&) { ++clicks; };
    StatusMenu menu([&] { return state; }, renderer);
    TrayStatusItem item;
    item.setIcon(statusIcon());
    item.setMenu(menu.menu());
    item.setTitle(" Someone joined · 2 listening");
    QRect where;
    ASSERT_TRUE(waitUntil(
        [&] {
            where = item.geometry();
            return where.width() > 0;
        },
        5000));
    // Qt's idea of the icon's place is not reliable under every host: click each window of
    // this process the tray host holds until the menu opens. A busy host may map its icon
    // window late, so the search is made again, a few rounds at most.
    for (int round = 0; round < 5 && !menu.menu()->isVisible(); ++round) {
        QProcess search;
        search.start("xdotool", {"search", "--onlyvisible", "--classname", "menu_test"});
        waitUntil([&] { return search.state() == QProcess::NotRunning; }, 3000);
        const QStringList windows =
            QString::fromUtf8(search.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
        for (const QString& w : windows) {
            QProcess click;
            click.start("xdotool", {"mousemove", "--window", w, "8", "8", "click", "1"});
            waitUntil([&] { return click.state() == QProcess::NotRunning; }, 2000);
            if (waitUntil([&] { return menu.menu()->isVisible(); }, 800)) break;
        }
        if (windows.isEmpty()) waitUntil([&] { return menu.menu()->isVisible(); }, 500);
    }
    ASSERT_TRUE(waitUntil([&] { return menu.menu()->isVisible(); }, 3000));
    waitUntil([] { return false; }, 400);
    const QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(0);
    std::system(("mkdir -p '" + std::string(RV_ARTEFACT_DIR) + "'").c_str());
    ASSERT_TRUE(shot.copy(QRect(shot.width() - 520, 0, 520, 640)).save(QString(RV_ARTEFACT_DIR) + "/status-menu.png"));
    EXPECT_EQ(menu.rows()[2].text, "Live · 2 listeners");
    menu.menu()->hide();
    trayer.terminate();
    trayer.waitForFinished(2000);
}

}  // namespace
