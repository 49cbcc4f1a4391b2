// Drives rv::MainQueue from the Qt event loop on the main thread: its wake descriptor
// under a socket notifier runs the posted blocks as they come, and one single-shot timer
// is armed for the queue's next timer.
#pragma once

#include "Dispatch.h"

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

namespace rv {

class QtMainQueue : public QObject {
public:
    explicit QtMainQueue(MainQueue& queue = MainQueue::main(), QObject* parent = nullptr);

    // Runs what is due now and re-arms the timer (also called by the notifier and timer).
    void drain();

private:
    void arm();

    MainQueue& queue_;
    QSocketNotifier notifier_;
    QTimer timer_;
};

}  // namespace rv
