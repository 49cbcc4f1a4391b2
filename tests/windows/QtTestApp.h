// One QApplication for a test binary, on Qt's offscreen platform unless the test asked for
// another one first; and waiting on Qt's events with a deadline.
#pragma once

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>

#include <cstdlib>
#include <functional>
#include <string>

inline QApplication& testApp() {
    static int argc = 1;
    static char name[] = "windows_test";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
        auto* a = new QApplication(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
        return a;
    }();
    return *app;
}

// Runs Qt's events until done() holds or ms have passed; returns done().
inline bool waitFor(const std::function<bool()>& done, int ms = 3000) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

inline std::string artefactPath(const std::string& name) {
    const std::string dir = RV_ARTEFACT_DIR;
    std::system(("mkdir -p '" + dir + "'").c_str());
    return dir + "/" + name;
}

// A language file for RvT, removed again at the end of the scope.
struct TestLanguage {
    std::string path;
    explicit TestLanguage(const std::string& code);
    ~TestLanguage();
};
