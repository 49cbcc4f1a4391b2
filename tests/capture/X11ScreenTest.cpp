// The X11 desktop layer against the test run's private X server: what it lists, covered
// windows read whole, the app's own windows left out of a display, and windows that vanish
// while pictures are taken.
#include <gtest/gtest.h>

#include "ProcessBinary.h"
#include "X11Screen.h"
// Xlib's macros (None, Bool, Status) clash with names in GoogleTest: it comes last.
#include "TestWindows.h"

#include <unistd.h>

#include <atomic>
#include <thread>

namespace {

constexpr uint32_t kRed = 0xff0000, kGreen = 0x00ff00, kBlue = 0x0000ff;
// Another process's number: init is always there and never draws windows.
constexpr int kOtherPid = 1;

struct Rgb {
    int r, g, b;
    bool operator==(const Rgb&) const = default;
};

Rgb pixel(const BgraImage& img, int x, int y)
{
    const uint8_t* p = img.row(y) + size_t(x) * 4;
    return {p[2], p[1], p[0]};
}

// How many pixels of img have exactly this colour.
size_t count(const BgraImage& img, uint32_t rgb)
{
    size_t n = 0;
    for (int y = 0; y < img.height; ++y)
        for (int x = 0; x < img.width; ++x)
            n += pixel(img, x, y) == Rgb{int(rgb >> 16), int((rgb >> 8) & 0xff), int(rgb & 0xff)};
    return n;
}

class X11ScreenTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!display)
            GTEST_SKIP() << "no X server (Xvfb did not start)";
        std::string error;
        screen = openX11Screen(nullptr, error);
        ASSERT_TRUE(screen) << error;
        ASSERT_TRUE(screen->shareableContent(content, error)) << error;
        ASSERT_FALSE(content.displays.empty());
        displayFrame = content.displays[0].frame;
    }

    const ShareableWindow* find(const ShareableContent& c, Window id)
    {
        for (const auto& w : c.windows)
            if (w.id == id)
                return &w;
        return nullptr;
    }

    CaptureFilter displayFilter() const
    {
        CaptureFilter f;
        f.display = content.displays[0].id;
        f.displayFrame = displayFrame;
        return f;
    }

    TestDisplay display;
    std::unique_ptr<ScreenCapture> screen;
    ShareableContent content;
    ScreenRect displayFrame;
};

TEST_F(X11ScreenTest, ListsWindowsWithTheirAppTitleLayerAndPlace)
{
    TestWindow shown(display.get(), 100, 120, 400, 300, kRed, getpid(), "Mixer", "daw");
    TestWindow hidden(display.get(), 50, 60, 320, 240, kBlue, kOtherPid, "Hidden", "other", false);
    TestWindow floating(display.get(), 150, 160, 200, 100, kGreen, getpid(), "Plug-in");
    floating.setLayerAbove();

    ShareableContent c;
    std::string error;
    ASSERT_TRUE(screen->shareableContent(c, error)) << error;
    const ShareableWindow* s = find(c, shown.id());
    const ShareableWindow* h = find(c, hidden.id());
    const ShareableWindow* f = find(c, floating.id());
    ASSERT_TRUE(s && h && f);
    EXPECT_EQ(s->pid, getpid());
    EXPECT_EQ(s->app, processBinary(getpid()));
    EXPECT_EQ(s->app, "capture_x11_test");
    EXPECT_EQ(s->title, "Mixer");
    EXPECT_EQ(s->frame, (ScreenRect{100, 120, 400, 300}));
    EXPECT_TRUE(s->onScreen);
    EXPECT_EQ(s->layer, kLayerNormal);
    EXPECT_FALSE(h->onScreen);
    EXPECT_EQ(f->layer, kLayerFloating);
    // Bottom to top: the window mapped last is above.
    EXPECT_LT(s - c.windows.data(), f - c.windows.data());
    EXPECT_EQ(c.displays[0].frame.width, 1920);
    EXPECT_EQ(c.displays[0].frame.height, 1080);
}

TEST_F(X11ScreenTest, ManagedClientsDesktopsAndPopUps)
{
    Display* d = display.get();
    // A window manager's frame without properties, its client inside with them.
    XSetWindowAttributes attrs{};
    attrs.background_pixel = kBlue;
    const Window frame = XCreateWindow(d, DefaultRootWindow(d), 700, 100, 420, 330, 0, CopyFromParent, InputOutput,
                                       CopyFromParent, CWBackPixel, &attrs);
    TestWindow client(d, 0, 0, 400, 300, kRed, getpid(), "Arrange", "daw");
    XReparentWindow(d, client.id(), frame, 10, 20);
    XMapWindow(d, frame);
    // A desktop background and a pop-up menu.
    TestWindow desktop(d, 0, 0, 200, 200, kGreen, kOtherPid, "Desktop");
    const Atom desktopType = XInternAtom(d, "_NET_WM_WINDOW_TYPE_DESKTOP", False);
    XChangeProperty(d, desktop.id(), XInternAtom(d, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&desktopType), 1);
    attrs.override_redirect = True;
    const Window menu = XCreateWindow(d, DefaultRootWindow(d), 10, 10, 100, 100, 0, CopyFromParent, InputOutput,
                                      CopyFromParent, CWBackPixel | CWOverrideRedirect, &attrs);
    XMapWindow(d, menu);
    XSync(d, False);

    ShareableContent c;
    std::string error;
    ASSERT_TRUE(screen->shareableContent(c, error)) << error;
    const ShareableWindow* f = find(c, frame);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->pid, getpid());
    EXPECT_EQ(f->title, "Arrange");
    EXPECT_EQ(f->frame, (ScreenRect{700, 100, 420, 330}));
    EXPECT_EQ(find(c, client.id()), nullptr) << "only top-level windows are listed";
    EXPECT_EQ(find(c, desktop.id()), nullptr) << "desktop backgrounds are not listed";
    ASSERT_TRUE(find(c, menu));
    EXPECT_EQ(find(c, menu)->layer, kLayerPopup);

    // The frame's pixels hold the client's.
    CaptureFilter alone;
    alone.kind = CaptureFilter::Kind::Window;
    alone.window = frame;
    BgraImage img;
    ASSERT_TRUE(screen->grab(alone, {}, false, img, error)) << error;
    EXPECT_EQ(pixel(img, 5, 5), (Rgb{0, 0, 255}));
    EXPECT_EQ(pixel(img, 200, 150), (Rgb{255, 0, 0}));

    client.destroy();
    XDestroyWindow(d, frame);
    XDestroyWindow(d, menu);
    XSync(d, False);
}

TEST_F(X11ScreenTest, CoveredWindowIsReadWhole)
{
    TestWindow daw(display.get(), 200, 200, 400, 300, kRed, getpid(), "Session", "daw");
    TestWindow cover(display.get(), 300, 250, 400, 300, kBlue, kOtherPid, "Browser", "browser");

    // The window alone, and the display with only its process, both give the DAW's pixels.
    CaptureFilter alone;
    alone.kind = CaptureFilter::Kind::Window;
    alone.window = daw.id();
    CaptureFilter onlyDaw = displayFilter();
    onlyDaw.onlyPid = getpid();
    BgraImage img;
    std::string error;
    ASSERT_TRUE(screen->grab(alone, {}, false, img, error)) << error;
    EXPECT_EQ(img.width, 400);
    EXPECT_EQ(count(img, kRed), size_t(400 * 300));
    ASSERT_TRUE(screen->grab(onlyDaw, {200, 200, 400, 300}, false, img, error)) << error;
    EXPECT_EQ(count(img, kRed), size_t(400 * 300));

    // The whole display shows the cover over it.
    ASSERT_TRUE(screen->grab(displayFilter(), {200, 200, 400, 300}, false, img, error)) << error;
    EXPECT_EQ(pixel(img, 10, 10), (Rgb{255, 0, 0}));
    EXPECT_EQ(pixel(img, 150, 100), (Rgb{0, 0, 255}));
}

TEST_F(X11ScreenTest, OwnWindowsAreLeftOutOfADisplay)
{
    TestWindow other(display.get(), 0, 0, 800, 600, kRed, kOtherPid, "Editor", "editor");
    TestWindow signIn(display.get(), 100, 100, 300, 200, kGreen, getpid(), "Sign in", "RuvoStream");
    TestWindow nameless(display.get(), 500, 100, 100, 100, kBlue, 0, "No pid", "old");

    CaptureFilter f = displayFilter();
    f.excludedPids = {getpid()};
    BgraImage img;
    std::string error;
    ASSERT_TRUE(screen->grab(f, {}, false, img, error)) << error;
    EXPECT_EQ(img.width, int(displayFrame.width));
    EXPECT_EQ(count(img, kGreen), 0u) << "the app's own window is in the picture";
    // What lies beneath it shows instead; other windows stay.
    EXPECT_EQ(pixel(img, 150, 150), (Rgb{255, 0, 0}));
    EXPECT_EQ(pixel(img, 550, 150), (Rgb{0, 0, 255}));

    // Without the exclusion the same grab shows it.
    ASSERT_TRUE(screen->grab(displayFilter(), {}, false, img, error)) << error;
    EXPECT_EQ(count(img, kGreen), size_t(300 * 200));
}

TEST_F(X11ScreenTest, WindowsVanishingWhileGrabbedDoNotEndTheProcess)
{
    // A second client maps and destroys windows as fast as it can while pictures are taken.
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        TestDisplay own;
        for (int i = 0; !stop.load() && i < 5000; ++i) {
            TestWindow w(own.get(), 10 * (i % 50), 10 * (i % 30), 300, 200, 0xff00ff, kOtherPid, "Flash");
        }
    });
    TestWindow target(display.get(), 600, 400, 200, 200, kRed, kOtherPid, "Target");
    BgraImage img;
    std::string error;
    for (int i = 0; i < 60; ++i)
        ASSERT_TRUE(screen->grab(displayFilter(), {400, 300, 700, 500}, true, img, error)) << error;
    stop = true;
    churn.join();

    CaptureFilter alone;
    alone.kind = CaptureFilter::Kind::Window;
    alone.window = target.id();
    target.destroy();
    // As a toolkit may do when it opens its own connection: Xlib's handler, which ends
    // the process on an error, is back.
    XSetErrorHandler(nullptr);
    EXPECT_FALSE(screen->grab(alone, {}, false, img, error));
    EXPECT_FALSE(error.empty());
}

}  // namespace
