// Windows on the test run's private X server (DISPLAY), made the way apps make theirs:
// WM_CLASS, a title and _NET_WM_PID, filled with one colour.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdint>
#include <cstdlib>
#include <string>

class TestDisplay {
public:
    TestDisplay() : display_(std::getenv("DISPLAY") ? XOpenDisplay(nullptr) : nullptr)
    {
        // Xvfb starts itself anew when its last client leaves, refusing connections while
        // it does; one connection kept for the whole test program prevents that.
        static Display* keeper = display_ ? XOpenDisplay(nullptr) : nullptr;
        (void)keeper;
    }
    ~TestDisplay()
    {
        if (display_)
            XCloseDisplay(display_);
    }
    TestDisplay(const TestDisplay&) = delete;
    TestDisplay& operator=(const TestDisplay&) = delete;
    Display* get() const { return display_; }
    explicit operator bool() const { return display_ != nullptr; }

private:
    Display* display_;
};

class TestWindow {
public:
    // rgb as 0xRRGGBB; pid 0 leaves _NET_WM_PID unset.
    TestWindow(Display* d, int x, int y, int w, int h, uint32_t rgb, int pid, const std::string& title,
               const std::string& wmClass = "testapp", bool map = true)
        : display_(d)
    {
        XSetWindowAttributes attrs{};
        attrs.background_pixel = rgb;
        window_ = XCreateWindow(d, DefaultRootWindow(d), x, y, unsigned(w), unsigned(h), 0, CopyFromParent,
                                InputOutput, CopyFromParent, CWBackPixel, &attrs);
        XStoreName(d, window_, title.c_str());
        XClassHint hint{const_cast<char*>(wmClass.c_str()), const_cast<char*>(wmClass.c_str())};
        XSetClassHint(d, window_, &hint);
        if (pid != 0) {
            long value = pid;
            XChangeProperty(d, window_, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                            reinterpret_cast<unsigned char*>(&value), 1);
        }
        // A managed client carries WM_STATE; the capture reads its pid and title there.
        long state[2] = {1, 0};
        const Atom wmState = XInternAtom(d, "WM_STATE", False);
        XChangeProperty(d, window_, wmState, wmState, 32, PropModeReplace, reinterpret_cast<unsigned char*>(state),
                        2);
        if (map)
            XMapRaised(d, window_);
        XSync(d, False);
    }
    ~TestWindow() { destroy(); }
    TestWindow(const TestWindow&) = delete;
    TestWindow& operator=(const TestWindow&) = delete;

    void destroy()
    {
        if (!window_)
            return;
        XDestroyWindow(display_, window_);
        XSync(display_, False);
        window_ = 0;
    }
    void raise()
    {
        XRaiseWindow(display_, window_);
        XSync(display_, False);
    }
    void setLayerAbove()
    {
        const Atom above = XInternAtom(display_, "_NET_WM_STATE_ABOVE", False);
        XChangeProperty(display_, window_, XInternAtom(display_, "_NET_WM_STATE", False), XA_ATOM, 32,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(&above), 1);
        XSync(display_, False);
    }
    Window id() const { return window_; }

private:
    Display* display_;
    Window window_ = 0;
};
