#include "X11ErrorTrap.h"

#include <atomic>
#include <mutex>

namespace {

// Traps are per thread: each thread talks to its own connection.
thread_local X11ErrorTrap* current = nullptr;
std::atomic<XErrorHandler> previous{nullptr};
std::mutex installing;

}  // namespace

int x11TrapHandler(Display* display, XErrorEvent* event)
{
    for (X11ErrorTrap* t = current; t; t = t->outer_) {
        if (t->display_ == display) {
            t->error_ = event->error_code;
            return 0;
        }
    }
    // Another connection's error (a toolkit's): its own handler decides.
    const XErrorHandler other = previous.load();
    return other ? other(display, event) : 0;
}

X11ErrorTrap::X11ErrorTrap(Display* display) : display_(display), outer_(current)
{
    // Put back on every trap: a toolkit that opens its own connection later may reset the
    // handler to Xlib's default, which ends the process on the first error.
    {
        std::lock_guard lock(installing);
        const XErrorHandler was = XSetErrorHandler(x11TrapHandler);
        if (was != x11TrapHandler)
            previous.store(was);
    }
    current = this;
}

X11ErrorTrap::~X11ErrorTrap()
{
    XSync(display_, False);
    current = outer_;
}

bool X11ErrorTrap::ok()
{
    XSync(display_, False);
    const bool fine = error_ == 0;
    error_ = 0;
    return fine;
}
