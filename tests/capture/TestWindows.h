// An X server of the test program's own, and windows on it made the way apps make theirs:
// WM_CLASS, a title and _NET_WM_PID, filled with one colour. Each test program has its own
// server because test cases run in parallel and would see each other's windows.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

extern char** environ;

// Xvfb on a display number it picks itself, made $DISPLAY for the whole program; stopped
// at exit. nullptr when it cannot start.
class PrivateXServer {
public:
    static const char* display()
    {
        static PrivateXServer server;
        return server.name_.empty() ? nullptr : server.name_.c_str();
    }

private:
    PrivateXServer()
    {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        const std::string fd = std::to_string(fds[1]);
        const char* args[] = {"Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1920x1080x24", "+extension",
                              "Composite", "-nolisten", "tcp", "-noreset", nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", 1, 0);  // O_WRONLY
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", 1, 0);
        const bool spawned =
            posix_spawnp(&pid_, "Xvfb", &actions, nullptr, const_cast<char* const*>(args), environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        char c = 0;
        while (spawned && poll(&p, 1, 10000) == 1 && read(fds[0], &c, 1) == 1 && c != '\n')
            number += c;
        close(fds[0]);
        if (!spawned || number.empty())
            return;
        name_ = ":" + number;
        setenv("DISPLAY", name_.c_str(), 1);
    }
    ~PrivateXServer()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }

    pid_t pid_ = 0;
    std::string name_;
};

class TestDisplay {
public:
    TestDisplay()
    {
        const char* name = PrivateXServer::display();
        display_ = name ? XOpenDisplay(name) : nullptr;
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
    Display* display_ = nullptr;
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
