#include "X11ErrorTrap.h"

#include <mutex>

namespace {

// Traps are per thread: each thread talks to its own connection.
thread_local X11ErrorTrap* current = nullptr;
XErrorHandler previous = nullptr;
std::once_flag installed;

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
    return previous ? previous(display, event) : 0;
}

X11ErrorTrap::X11ErrorTrap(Display* display) : display_(display), outer_(current)
{
    std::call_once(installed, [] { previous = XSetErrorHandler(x11TrapHandler); });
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
