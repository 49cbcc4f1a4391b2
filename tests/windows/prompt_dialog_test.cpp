// One real permission prompt on the test X server, photographed from the screen.
#include "Prompter.h"

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPixmap>
#include <QScreen>
#include <QWindow>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

TEST(PromptDialog, PermissionPromptOnTheXServer) {
    // Checked before the QApplication exists, because Qt ends the process when the xcb platform
    // cannot reach a display. An empty DISPLAY counts as unset.
    if (!std::getenv("DISPLAY") || !*std::getenv("DISPLAY")) GTEST_SKIP() << "no X server (DISPLAY unset)";
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    // QApplication keeps references to argc and argv, so they must outlive it.
    static int argc = 1;
    static char name[] = "prompt_dialog_test";
    static char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);

    DialogPrompter prompter;
    int relaunches = 0;
    // The empty second member means no sound settings opener, so the first prompt's button leads
    // straight to the relaunch callback.
    PermissionPrompt prompt({&prompter, {}, [&] { ++relaunches; }});
    prompt.askForPermission(Permission::microphone().pane);
    QMessageBox* box = prompter.current();
    ASSERT_NE(box, nullptr);

    QElapsedTimer waited;
    waited.start();
    // Visible only means shown to Qt; exposed means the X server has put the window on screen.
    // Events are pumped here for up to 5 s.
    while (!(box->isVisible() && box->windowHandle() && box->windowHandle()->isExposed()) && waited.elapsed() < 5000)
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    ASSERT_TRUE(box->windowHandle() && box->windowHandle()->isExposed());
    // Let it paint before the screen is read.
    for (int i = 0; i < 10; ++i) QApplication::processEvents(QEventLoop::AllEvents, 20);

    const QImage screen = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
    ASSERT_FALSE(screen.isNull());
    const std::string dir = RV_ARTEFACT_DIR;
    std::system(("mkdir -p '" + dir + "'").c_str());
    ASSERT_TRUE(screen.save(QString::fromStdString(dir + "/permission-prompt.png")));

    // The dialog's frame on screen differs from the empty root window around it.
    const QRect frame = box->geometry();
    // QImage::pixel needs coordinates inside the image, so this comes before the centre is read.
    ASSERT_TRUE(screen.rect().contains(frame.center()));
    const QRgb inside = screen.pixel(frame.center());
    const QRgb outside = screen.pixel(2, 2);
    EXPECT_NE(inside, outside);
    int differing = 0;
    // Every fourth pixel each way: a 400x200 dialog gives 100 x 50 = 5000 samples.
    for (int y = frame.top(); y < frame.bottom(); y += 4)
        for (int x = frame.left(); x < frame.right(); x += 4)
            if (screen.pixel(x, y) != inside) ++differing;
    EXPECT_GT(differing, 50) << "text and buttons are drawn";

    // Starting from the first button makes a missing Relaunch fail on its text, not on a null
    // pointer.
    QAbstractButton* relaunch = box->buttons().front();
    for (QAbstractButton* b : box->buttons())
        if (b->text() == "Relaunch") relaunch = b;
    EXPECT_EQ(relaunch->text(), "Relaunch") << "no sound settings tool here: the prompt offers Relaunch";
    relaunch->click();
    EXPECT_EQ(relaunches, 1);
}
