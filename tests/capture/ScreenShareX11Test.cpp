// The screen channel end to end on the test run's private X server: real windows, the X11
// capture, the encoders, and the JPEG frames decoded again.
#include <gtest/gtest.h>

#include "CaptureFakes.h"
#include "ProcessBinary.h"
#include "ScreenShare.h"
#include "TestWindows.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <cstring>
#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

namespace {

// The picture a JPEG frame carries, its tiles decoded into place.
BgraImage decodeFrame(const std::string& f)
{
    // Reads two bytes, low one first: 0x20 0x03 gives 800. The uint8_t cast keeps a byte above
    // 0x7f from being sign-extended into the high bits.
    const auto u16 = [&f](size_t at) { return unsigned(uint8_t(f[at])) | unsigned(uint8_t(f[at + 1])) << 8; };
    BgraImage out(int(u16(2)), int(u16(4)));
    // The header takes 8 bytes: width at 2, height at 4, tile count at 6. The tiles follow from
    // offset 8.
    const unsigned tiles = u16(6);
    size_t at = 8;
    tjhandle tj = tjInitDecompress();
    // Each tile starts with 12 bytes: x, y, w and h as 16-bit values, then a 32-bit JPEG length.
    // The size check stops the loop when no whole tile header is left.
    for (unsigned i = 0; i < tiles && at + 12 <= f.size(); ++i) {
        const int x = int(u16(at)), y = int(u16(at + 2)), w = int(u16(at + 4)), h = int(u16(at + 6));
        const uint32_t length = u16(at + 8) | u16(at + 10) << 16;
        std::vector<unsigned char> px(size_t(w) * h * 4);
        tjDecompress2(tj, reinterpret_cast<const unsigned char*>(f.data() + at + 12), length, px.data(), w, 0, h,
                      TJPF_BGRA, 0);
        // The tile was decoded with pitch 0, so its rows are packed at w * 4 bytes; the picture's
        // rows are wider, hence one copy per row at an offset of x pixels.
        for (int r = 0; r < h; ++r)
            std::memcpy(out.row(y + r) + size_t(x) * 4, px.data() + size_t(r) * w * 4, size_t(w) * 4);
        at += 12 + length;
    }
    tjDestroy(tj);
    return out;
}

// Pixels in the rectangle whose colour is near (r, g, b).
size_t near(const BgraImage& img, int x0, int y0, int w, int h, int r, int g, int b)
{
    size_t n = 0;
    for (int y = y0; y < y0 + h; ++y)
        for (int x = x0; x < x0 + w; ++x) {
            const uint8_t* p = img.row(y) + size_t(x) * 4;
            // Pixels are stored blue, green, red, so p[2] is compared with r. JPEG shifts flat
            // colours a little, so each channel may be off by up to 59; a match adds 1.
            n += std::abs(p[2] - r) < 60 && std::abs(p[1] - g) < 60 && std::abs(p[0] - b) < 60;
        }
    return n;
}

class ScreenShareX11 : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip in SetUp also keeps the test body from running, so the tests can use the display
        // without checking it.
        if (!display)
            GTEST_SKIP() << "no X server (Xvfb did not start)";
        link.jpeg = 1;
    }

    // Builds a channel 0 share for which this test program is the DAW: a window made with getpid()
    // counts as a DAW window, one with pid 1 does not.
    std::unique_ptr<ScreenShare> make(int mode)
    {
        ScreenShare::Options o;
        o.main = &main;
        o.log = [](const std::string&) {};
        o.streamInterval = std::chrono::milliseconds(10);
        const std::string self = processBinary(getpid());
        // The path is captured by value because the rule is called long after make() has returned.
        o.isDaw = [self](const std::string& app) { return app == self; };
        auto s = std::make_unique<ScreenShare>(link, 0, std::move(o));
        s->mode = mode;
        return s;
    }

    // The first full JPEG picture the channel sends.
    BgraImage firstPicture(ScreenShare& s)
    {
        // Bounded by time, not by passes: a sanitized build on a busy machine needs longer
        // for a whole-display picture than the few passes a quiet one takes.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // The test thread drives the channel itself: it ticks, runs what waits on the main queue,
        // and lets the work finish before it looks for a frame.
        while (std::chrono::steady_clock::now() < end) {
            s.tick();
            main.runPending();
            s.waitIdle();
            if (link.sentCount() > 0)
                return decodeFrame(link.with([](auto& l) { return l.sent[0].frame; }));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the capture thread's pace
        }
        // A fatal assertion cannot be used in a function that returns a value, so the failure is
        // recorded and an empty picture returned.
        ADD_FAILURE() << "no picture";
        return {};
    }

    // Shares are locals of the test bodies, so they are destroyed before the queue and link they
    // refer to.
    TestDisplay display;
    rv::MainQueue main;
    CaptureLink link;
};

TEST_F(ScreenShareX11, CoveredDawWindowIsSentWithItsOwnPixels)
{
    TestWindow daw(display.get(), 1000, 500, 800, 500, 0xff0000, getpid(), "Session");
    // Lies wholly inside the DAW window, so pixels read from the display would hold 400 x 300 blue
    // ones.
    TestWindow cover(display.get(), 1200, 600, 400, 300, 0x0000ff, 1, "Browser");
    TestWindow small(display.get(), 1050, 50, 299, 400, 0x00ff00, getpid(), "Too narrow");
    auto s = make(1);
    const BgraImage img = firstPicture(*s);
    ASSERT_EQ(img.width, 800);
    ASSERT_EQ(img.height, 500);
    // At least 396,001 of the 400,000 pixels must be red, which leaves room for JPEG noise.
    EXPECT_GT(near(img, 0, 0, 800, 500, 255, 0, 0), size_t(800 * 500 * 99 / 100));
    EXPECT_EQ(near(img, 0, 0, 800, 500, 0, 0, 255), 0u);
    EXPECT_EQ(link.state[0], 0);
}

TEST_F(ScreenShareX11, EntireDisplayNeverShowsTheAppsOwnWindows)
{
    TestWindow other(display.get(), 1000, 400, 800, 600, 0xff0000, 1, "Editor");
    // At half scale this window covers x 600 to 800 and y 250 to 400. The green check spans a
    // wider area around it, the red check stays 10 pixels inside its edges.
    TestWindow signIn(display.get(), 1200, 500, 400, 300, 0x00ff00, getpid(), "Sign in");
    auto s = make(2);
    const BgraImage img = firstPicture(*s);
    ASSERT_EQ(img.width, 960);  // 1920 x 1080 at most 960 wide
    ASSERT_EQ(img.height, 540);
    // Where the sign-in window stands, the window beneath it shows.
    EXPECT_EQ(near(img, 500, 200, 400, 270, 0, 255, 0), 0u);
    EXPECT_GT(near(img, 610, 260, 180, 130, 255, 0, 0), size_t(180 * 130 * 95 / 100));
}

TEST_F(ScreenShareX11, DawWindowOffTheDisplayIsTakenAloneUntilItVanishes)
{
    // Its centre lies right of the 1920-wide display: the window alone, cut to its part on it.
    auto daw = std::make_unique<TestWindow>(display.get(), 1700, 300, 800, 500, 0xff0000, getpid(), "Session");
    std::vector<std::string> logs;
    // Guards logs, which the callback fills and the test reads. Both are declared before the
    // share, so they outlive it.
    std::mutex logMutex;
    ScreenShare::Options o;
    o.main = &main;
    o.log = [&](const std::string& line) {
        std::lock_guard lock(logMutex);
        logs.push_back(line);
    };
    o.streamInterval = std::chrono::milliseconds(10);
    const std::string self = processBinary(getpid());
    o.isDaw = [self](const std::string& app) { return app == self; };
    ScreenShare s(link, 0, std::move(o));
    s.mode = 1;
    const BgraImage img = firstPicture(s);
    // The display ends at 1920 and the window starts at 1700, which leaves 220 columns.
    EXPECT_EQ(img.width, 220);
    EXPECT_EQ(img.height, 500);
    EXPECT_GT(near(img, 0, 0, 220, 500, 255, 0, 0), size_t(220 * 500 * 95 / 100));

    // The destructor syncs with the X server, so the window is gone before the next tick.
    daw.reset();
    for (int i = 0; i < 100; ++i) {
        s.tick();
        main.runPending();
        s.waitIdle();
        std::lock_guard lock(logMutex);
        if (std::find(logs.begin(), logs.end(), "screen: stream stopped: the window is gone") != logs.end())
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Declared after the share, this lock is released before the share is destroyed, so a line
    // logged during its shutdown cannot deadlock.
    std::lock_guard lock(logMutex);
    EXPECT_NE(std::find(logs.begin(), logs.end(), "screen: stream stopped: the window is gone"), logs.end());
}

TEST_F(ScreenShareX11, WindowOfAProcessRunningADawProgramIsTheDawWindow)
{
    // A program file named like REAPER's, running: its window's app identity is "reaper".
    char dir[] = "/tmp/rv-daw-XXXXXX";
    // mkdtemp writes the final name into dir, which is why dir is a writable array.
    ASSERT_TRUE(mkdtemp(dir));
    const std::string program = std::string(dir) + "/reaper";
    ASSERT_EQ(std::system(("cp /bin/sleep " + program).c_str()), 0);
    pid_t pid = 0;
    // The child sleeps 30 seconds, longer than the 20 that firstPicture may wait, and ends by
    // itself if the test stops early.
    char arg0[] = "reaper", arg1[] = "30";
    char* argv[] = {arg0, arg1, nullptr};
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
    {
        TestWindow daw(display.get(), 1000, 500, 800, 500, 0xff0000, pid, "REAPER");
        // Belongs to the test program, which the default rule must not take for a DAW; no isDaw is
        // set here.
        TestWindow other(display.get(), 1100, 100, 900, 300, 0x0000ff, getpid(), "Not a DAW");
        ScreenShare::Options o;
        o.main = &main;
        o.log = [](const std::string&) {};
        o.streamInterval = std::chrono::milliseconds(10);
        ScreenShare s(link, 0, std::move(o));  // the app's own DAW rule
        s.mode = 1;
        const BgraImage img = firstPicture(s);
        EXPECT_EQ(img.width, 800);
        EXPECT_GT(near(img, 0, 0, 800, 500, 255, 0, 0), size_t(800 * 500 * 99 / 100));
    }
    // The share and windows are gone by now. The child is killed and reaped, then its file
    // removed, since rmdir needs an empty directory.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    std::remove(program.c_str());
    rmdir(dir);
}

TEST_F(ScreenShareX11, NoDawWindowMeansNothingToShare)
{
    TestWindow notDaw(display.get(), 1000, 500, 800, 500, 0xff0000, 1, "Browser");
    auto s = make(1);
    // Absence cannot be waited for, so a fixed eight passes give the channel its chance to send
    // something.
    for (int i = 0; i < 8; ++i) {
        s->tick();
        main.runPending();
        s->waitIdle();
    }
    EXPECT_EQ(link.state[0], 2);
    EXPECT_EQ(link.sentCount(), 0u);
}

}  // namespace
