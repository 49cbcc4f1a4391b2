/*
 * Each wake-up, whether from the descriptor or the timer, goes through drain(), which runs the
 * queue and then sets the timer for what comes next.
 */
#include "QtMainQueue.h"

#include <algorithm>

namespace rv {

QtMainQueue::QtMainQueue(MainQueue& queue, QObject* parent)
    : QObject(parent), queue_(queue), notifier_(queue.wakeFd(), QSocketNotifier::Read) {
    timer_.setSingleShot(true);
    timer_.setTimerType(Qt::PreciseTimer);
    connect(&notifier_, &QSocketNotifier::activated, this, [this] { drain(); });
    connect(&timer_, &QTimer::timeout, this, [this] { drain(); });
    // Whatever was posted or scheduled before the loop ran.
    QTimer::singleShot(0, this, [this] { drain(); });
}

void QtMainQueue::drain() {
    queue_.runPending();
    arm();
}

void QtMainQueue::arm() {
    auto wait = queue_.untilNextTimer();
    if (!wait) {
        timer_.stop();
        return;
    }
    // An overdue timer gives 0 and fires on the next loop pass. A longer wait is cut to 86400000,
    // which fits an int; drain() then arms again for the rest.
    timer_.start(static_cast<int>(std::clamp<long long>(wait->count(), 0, 24LL * 3600 * 1000)));
}

}  // namespace rv
