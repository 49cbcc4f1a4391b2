// RuvoStream: the studio app. One QApplication (it keeps running with no window open), one
// controller, and the Qt loop on the main thread driving the app's main queue.
#include "AppDelegate.h"
#include "AppPaths.h"
#include "QtMainQueue.h"
#include "SingleInstance.h"
#include "TermSignal.h"

#include <QApplication>
#include <QMetaObject>
#include <QSocketNotifier>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

int main(int argc, char** argv) {
    // Before anything else, so a termination signal during start-up is kept for the main
    // thread instead of killing the process.
    rv::TermSignal::install();
    ::signal(SIGPIPE, SIG_IGN);
    // Without a display the app runs headless.
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY") && !std::getenv("QT_QPA_PLATFORM")) {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    }

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("RuvoStream"));
    QApplication::setQuitOnLastWindowClosed(false);

    // A second launch reopens the running app and ends here.
    const bool test = rv::AppPaths::process().testInstance();
    rv::SingleInstance instance(
        rv::SingleInstance::nameFor(::getuid(), test, qEnvironmentVariable("RUVOSTREAM_PORT_OFFSET")));
    if (instance.askRunningToReopen()) return 0;

    rv::QtMainQueue mainQueue;
    auto delegate = std::make_shared<AppDelegate>();
    // Posted, so that a request made before the loop runs still ends it.
    delegate->quitApplication = [] {
        QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
    };
    std::weak_ptr<AppDelegate> weak = delegate;
    instance.listen([weak] {
        if (auto d = weak.lock()) d->applicationShouldHandleReopen();
    });
    QSocketNotifier termination(rv::TermSignal::readFd(), QSocketNotifier::Read);
    QObject::connect(&termination, &QSocketNotifier::activated, [weak] {
        if (!rv::TermSignal::take()) return;
        if (auto d = weak.lock()) d->terminationSignal();
    });

    if (!delegate->applicationDidFinishLaunching(QApplication::arguments())) {
        // The ports are taken: end at once, without running the loop.
        delegate->applicationWillTerminate();
        return 1;
    }
    // A signal that came during launch is handled now, before the loop's first pass.
    if (rv::TermSignal::take()) delegate->terminationSignal();

    QApplication::exec();
    delegate->applicationWillTerminate();
    delegate.reset();
    return 0;
}
