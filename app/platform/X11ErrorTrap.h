// Catches the X errors of one connection while it is in scope. A window may vanish between
// listing it and reading its pixels; the server answers BadMatch or BadWindow, which
// Xlib's default handler would turn into the end of the process.
#pragma once

#include <X11/Xlib.h>

class X11ErrorTrap {
public:
    explicit X11ErrorTrap(Display* display);
    ~X11ErrorTrap();
    X11ErrorTrap(const X11ErrorTrap&) = delete;
    X11ErrorTrap& operator=(const X11ErrorTrap&) = delete;

    // Waits for the server to handle every request so far; true when none of them failed
    // since the trap was set (or since the last call).
    bool ok();
    int lastError() const { return error_; }

private:
    friend int x11TrapHandler(Display*, XErrorEvent*);
    Display* display_;
    X11ErrorTrap* outer_;
    int error_ = 0;
};
