// The picture channels' 50 ms step with the desktop, the camera and the server replaced by
// fakes: when pictures are taken and sent, how often, and the screen states the viewers see.
#include "CaptureFakes.h"
#include "ScreenShare.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace {

using namespace std::chrono;

// Produces one small unit per picture, a key when asked.
struct TinyH264 : H264Session {
    // Accepts any size, so the sizes seen in these tests come from ScreenShare and not from a
    // limit of the encoder.
    bool open(int, int, int) override { return true; }
    bool setBitRate(int) override { return true; }
    std::vector<std::string> parameterSets() override { return {}; }
    bool encode(const BgraImage&, int64_t, bool forceKey, H264Sample& s) override
    {
        // The length is given because the literal starts with zero bytes; without it the string
        // would end at the first one and be empty.
        s.units = std::string("\0\0\0\1\x65", 5);
        s.key = forceKey;
        return true;
    }
};

// One clock, now, drives the tick, the wall time and the main queue, and moves only when a test
// moves it. The capture and camera threads run in real time beside it, so tests that depend on
// them wait or poll with a limit.
class TickTest : public ::testing::Test {
protected:
    // Builds a channel wired to the fakes. With testPicture the pictures come from ScreenShare
    // itself, so no capture or camera thread is involved and frame counts are exact.
    std::unique_ptr<ScreenShare> make(int channel, int mode, bool testPicture = false)
    {
        ScreenShare::Options o;
        o.steadyMs = [this] { return now.load(); };
        o.wallMs = [this] { return now.load(); };
        // Locked because lines can also come from a stream's thread while the test looks through
        // them.
        o.log = [this](const std::string& line) {
            std::lock_guard lock(logMutex);
            logs.push_back(line);
        };
        o.h264 = [] { return std::make_unique<TinyH264>(); };
        o.screenCapture = desktop.factory();
        // The pointer is copied here, so a test that wants another FakeAccess must put it in place
        // before calling make().
        o.access = access;
        o.camera = cameras.factory();
        o.isDaw = [](const std::string& app) { return app == "reaper"; };
        o.main = &main;
        o.testPicture = testPicture;
        o.ownPid = kOwnPid;
        // Real time, unlike the clocks above: the stream grabs about as fast as it can, so a tick
        // seldom has to wait long for a new picture.
        o.streamInterval = milliseconds(1);
        auto s = std::make_unique<ScreenShare>(link, channel, std::move(o));
        s->mode = mode;
        return s;
    }

    // The clock moves first so that the step sees the new time. The main queue then runs what is
    // due, and waitIdle() lets the queued work finish, so a test can look at link right after the
    // call.
    void tick(ScreenShare& s, int ticks = 1)
    {
        for (int i = 0; i < ticks; ++i) {
            now += ScreenShare::kTickMs;
            s.tick();
            main.runPending();
            s.waitIdle();
        }
    }

    // Ticks until n frames were sent in all, giving the capture thread time to deliver.
    bool tickUntilSent(ScreenShare& s, size_t n)
    {
        // The limit of 400 ticks is 20 s on the test's clock and keeps a channel that never sends
        // from hanging the test.
        for (int i = 0; i < 400 && link.sentCount() < n; ++i) {
            // Read before the tick, so a grab made during the tick already satisfies the wait
            // below. The result of that wait is ignored, as there may be no stream to grab
            // anything.
            const int grabs = desktop.grabCount();
            tick(s);
            if (link.sentCount() < n)
                desktop.waitGrabs(grabs + 1, milliseconds(50));
        }
        return link.sentCount() >= n;
    }

    bool logged(const std::string& line)
    {
        std::lock_guard lock(logMutex);
        // Compares whole lines; a line that merely begins with the text does not count.
        return std::find(logs.begin(), logs.end(), line) != logs.end();
    }

    // Replaces the window list with one DAW window that lies wholly on display 11. Done under the
    // desktop's lock, since a stream may be running at that moment.
    void showDawWindow()
    {
        ShareableWindow w;
        w.id = 5;
        w.pid = 600;
        w.app = "reaper";
        w.title = "Session";
        w.frame = {100, 100, 1200, 700};
        w.onScreen = true;
        desktop.with([&](auto& d) { d.content.windows = {w}; });
    }

    static constexpr int kOwnPid = 500;
    // Atomic because the clock functions given to ScreenShare may be called from its other
    // threads.
    std::atomic<int64_t> now{1000000};
    // Declared after now, which its clock reads.
    rv::MainQueue main{[this] { return steady_clock::time_point(milliseconds(now.load())); }};
    CaptureLink link;
    FakeDesktop desktop;
    std::shared_ptr<FakeAccess> access = std::make_shared<FakeAccess>();
    FakeCameras cameras;
    std::mutex logMutex;
    std::vector<std::string> logs;

    void SetUp() override
    {
        // One JPEG viewer and one display are the common ground, so a test in mode 2 has something
        // to show and someone to send it to unless it takes that away.
        link.jpeg = 1;
        desktop.content.displays = {{11, {0, 0, 1920, 1080}}};
    }
};

TEST_F(TickTest, StartPublishesTheChannelsSharingAndTicksEvery50Ms)
{
    auto off = make(0, 0);
    auto cam = make(1, 3, true);
    off->start();
    cam->start();
    EXPECT_FALSE(link.shared[0]);
    EXPECT_TRUE(link.shared[1]);
    // The timer runs on the main queue: 10 ticks in half a second of the queue's clock.
    for (int i = 0; i < 10; ++i) {
        // Moves the clock without calling tick() on the channel, so whatever is sent comes from
        // the timer that start() set up.
        now += 50;
        main.runPending();
        cam->waitIdle();
    }
    // Several pictures, not just one, show that the timer repeats.
    EXPECT_GE(link.sentCount(), 4u);
}

TEST_F(TickTest, NothingIsCapturedWithoutViewersOrSharingAndTheStreamStops)
{
    struct Case {
        int viewers;
        bool sharing;
        int mode;
    };
    // Each case removes one condition and keeps the other two: no viewers, sharing off, mode 0.
    for (const Case c : {Case{0, true, 2}, Case{1, false, 2}, Case{1, true, 0}}) {
        auto s = make(0, c.mode);
        link.viewers = c.viewers;
        link.shares = c.sharing;
        tick(*s, 20);
        // Not even the window list is asked for, so an idle channel leaves the desktop alone.
        EXPECT_EQ(desktop.listCount(), 0);
        EXPECT_EQ(desktop.grabCount(), 0);
        EXPECT_EQ(link.sentCount(), 0u);
    }

    link.viewers = 1;
    link.shares = true;
    auto s = make(0, 2);
    ASSERT_TRUE(tickUntilSent(*s, 1));
    EXPECT_EQ(link.state[0], 0);
    EXPECT_TRUE(logged("screen: streaming 960x540"));  // 1920 wide, scaled to at most 960
    link.with([](auto& l) { l.shares = false; });
    // One tick lets the channel notice that sharing is off and end its stream. The count is taken
    // after that, so a grab that was still under way does not fail the test.
    tick(*s, 1);
    const int grabs = desktop.grabCount();
    tick(*s, 20);
    EXPECT_EQ(desktop.grabCount(), grabs) << "the stream still runs";
}

TEST_F(TickTest, EntireDisplayLeavesTheAppOutAndFollowsTheSharedDisplay)
{
    desktop.content.displays.push_back({12, {1920, 0, 1280, 1024}});
    link.display = 12;
    auto s = make(0, 2);
    ASSERT_TRUE(tickUntilSent(*s, 1));
    // The filter is copied under the lock, because the stream may add another to the vector at any
    // time.
    const CaptureFilter f = desktop.with([](auto& d) { return d.filters.back(); });
    EXPECT_EQ(f.display, 12u);
    // The window list is empty in this test, so the app's process is left out even when it has no
    // window listed.
    EXPECT_FALSE(f.shows(kOwnPid));
}

TEST_F(TickTest, PictureRateFollowsTheViewersVariants)
{
    struct Case {
        int jpeg, full, level;
        // 40 ticks are 2 s, so 10 frames are one every fourth tick (5 a second) and 20 are one
        // every second tick. Upload level 2 leaves both rates unchanged.
        size_t frames;  // in 40 ticks
    };
    for (const Case c : {Case{1, 0, 0, 10}, Case{0, 1, 0, 20}, Case{0, 1, 2, 20}, Case{1, 0, 2, 10}}) {
        link.with([&](auto& l) {
            l.jpeg = c.jpeg;
            l.full = c.full;
            l.level = c.level;
            l.sent.clear();
        });
        // A new channel for each case starts the tick count afresh, which the exact frame counts
        // rely on.
        auto s = make(0, 2, true);
        tick(*s, 40);
        EXPECT_EQ(link.sentCount(), c.frames) << c.jpeg << " " << c.full << " " << c.level;
    }
}

TEST_F(TickTest, SlowUploadPausesPicturesAndTheyResumeWithAKey)
{
    auto s = make(0, 2, true);
    tick(*s, 8);
    ASSERT_GT(link.sentCount(), 0u);
    // The key flags are cleared along with the level change, so finding both set afterwards proves
    // that the pause raised them.
    link.with([](auto& l) {
        l.level = 3;
        l.sent.clear();
        l.key[0][0] = l.key[0][1] = false;
    });
    tick(*s, 20);
    EXPECT_EQ(link.state[0], 3);
    EXPECT_TRUE(link.key[0][0]);
    EXPECT_TRUE(link.key[0][1]);
    EXPECT_EQ(link.sentCount(), 0u);

    link.with([](auto& l) { l.level = 0; });
    // With a JPEG viewer alone a picture is due every fourth tick, so 4 ticks are enough for one.
    tick(*s, 4);
    EXPECT_EQ(link.state[0], 0);
    ASSERT_GT(link.sentCount(), 0u);
    // Bit 0 of the first byte marks a key in the frame itself; the message's own key field must
    // agree with it.
    EXPECT_EQ(link.sent[0].frame[0] & 1, 1) << "the first picture after the pause is a key";
    EXPECT_TRUE(link.sent[0].key);
}

TEST_F(TickTest, WindowListIsAskedForAtMostOnceASecond)
{
    auto s = make(0, 2);
    ASSERT_TRUE(tickUntilSent(*s, 1));
    const int64_t start = now;
    const int lists = desktop.listCount();
    tick(*s, 60);  // three seconds
    // 60 ticks are 3000 ms, which allows 3 + 1 = 4 lists: one for each full second and one that
    // may fall right at the start. The lower bound below shows that the list is still refreshed.
    EXPECT_LE(desktop.listCount() - lists, int((now - start) / 1000) + 1);
    EXPECT_GE(desktop.listCount() - lists, 2);
}

TEST_F(TickTest, DesktopSwitchQuietsTheScreenForTwoSeconds)
{
    auto s = make(0, 2);
    ASSERT_TRUE(tickUntilSent(*s, 1));
    desktop.with([](auto& d) { d.desktop = 1; });
    tick(*s, 4);  // the switch is seen
    const size_t sent = link.sentCount();
    // Together with the 4 ticks before, 38 x 50 = 1900 ms have passed since the switch, so the
    // quiet time of 2 s cannot be over even if the first of them saw it.
    tick(*s, 34);  // 1.7 s
    EXPECT_EQ(link.sentCount(), sent);
    ASSERT_TRUE(tickUntilSent(*s, sent + 1));
}

TEST_F(TickTest, DawWindowVanishingStopsTheStreamAndSaysNothingToShare)
{
    showDawWindow();
    auto s = make(0, 1);
    ASSERT_TRUE(tickUntilSent(*s, 1));
    const CaptureFilter f = desktop.with([](auto& d) { return d.filters.back(); });
    EXPECT_EQ(f.onlyPid, 600);
    EXPECT_TRUE(logged("screen: DAW window with 0 plugin window(s), taking 1200x700"));
    // 1200 is scaled to the widest allowed 960, a factor of 0.8, which makes the height 700 x 0.8
    // = 560.
    EXPECT_TRUE(logged("screen: streaming 960x560"));

    desktop.with([](auto& d) { d.content.windows.clear(); });
    // 24 ticks are 1.2 s, so the channel has to ask for a new list and finds the window missing.
    tick(*s, 24);  // past the one-second cache
    EXPECT_EQ(link.state[0], 2);
    EXPECT_TRUE(logged("screen: no DAW window, nothing shared"));
    const int grabs = desktop.grabCount();
    tick(*s, 10);
    EXPECT_EQ(desktop.grabCount(), grabs);

    showDawWindow();
    // Counts from what has been sent so far, so an earlier picture cannot pass for the resumed
    // stream.
    ASSERT_TRUE(tickUntilSent(*s, link.sentCount() + 1));
    EXPECT_EQ(link.state[0], 0);
}

TEST_F(TickTest, StreamThatStopsByItselfIsStartedAgain)
{
    auto s = make(0, 2);
    ASSERT_TRUE(tickUntilSent(*s, 1));
    desktop.with([](auto& d) { d.grabFails = true; });
    // Read after grabFails is set, so the next grab counted must be a failing one. If that grab
    // came before this line, the wait below may run out, which does no harm as its result is not
    // checked.
    const int grabs = desktop.grabCount();
    desktop.waitGrabs(grabs + 1);
    desktop.with([](auto& d) { d.grabFails = false; });
    ASSERT_TRUE(tickUntilSent(*s, link.sentCount() + 1));
    // The end of the line is the error text from FakeScreen::grab().
    EXPECT_TRUE(logged("screen: stream stopped: the window is gone"));
}

TEST_F(TickTest, StreamThatCannotStartIsLoggedAndTriedAgain)
{
    desktop.with([](auto& d) { d.failOpensFrom = 1; });  // the window list opens, the stream does not
    auto s = make(0, 2);
    // Polls because the failure is reported from another thread: each round moves the test's clock
    // by one tick and gives that thread a millisecond of real time.
    for (int i = 0; i < 400 && !logged("screen: stream could not start: no display"); ++i) {
        tick(*s);
        std::this_thread::sleep_for(milliseconds(1));  // the stream's thread reports
    }
    EXPECT_TRUE(logged("screen: stream could not start: no display"));
    desktop.with([](auto& d) { d.failOpensFrom = -1; });
    ASSERT_TRUE(tickUntilSent(*s, 1));
}

TEST_F(TickTest, NothingToShareIsLoggedOnceAMinute)
{
    const auto count = [this](const std::string& prefix) {
        std::lock_guard lock(logMutex);
        // rfind() with position 0 can match only at the start of the line, so this counts lines
        // that begin with the prefix, whatever follows it.
        return std::count_if(logs.begin(), logs.end(), [&](auto& l) { return l.rfind(prefix, 0) == 0; });
    };
    struct Case {
        int mode;
        std::vector<ShareableDisplay> displays;
        // Two ways to have nothing: a display but no DAW window in mode 1, and no display at all
        // in mode 2, where the line gives the number of windows listed.
        const char* line;
    } cases[] = {
        {1, {{11, {0, 0, 1920, 1080}}}, "screen: no DAW window, nothing shared"},
        {2, {}, "screen: no DAW window found among 1 windows"},
    };
    for (const auto& c : cases) {
        desktop.with([&](auto& d) {
            d.content.displays = c.displays;
            ShareableWindow other;
            other.app = "editor";
            other.frame = {0, 0, 800, 600};
            d.content.windows = {other};
        });
        // A new channel has not logged anything yet, so the second case is not held back by the
        // first one's line.
        auto s = make(0, c.mode);
        tick(*s, 200);  // 10 s, a window list on every picture tick
        EXPECT_EQ(count(c.line), 1) << c.line;
        EXPECT_EQ(link.state[0], 2) << c.line;
        // Jumps over the whole interval at once; the next picture tick finds the minute over and
        // logs again.
        now += ScreenShare::kNothingLogMs;
        tick(*s, 4);  // one picture tick
        EXPECT_EQ(count(c.line), 2) << c.line;
    }
}

TEST_F(TickTest, WithoutScreenPermissionTheStateIsOneAndThePromptRunsOnce)
{
    access->screenState = CaptureAccess::State::Refused;
    int denied = 0;
    auto s = make(0, 2);
    s->onScreenDenied = [&] { ++denied; };
    // 40 ticks meet the refusal many times over, yet the callback and the system's prompt must
    // each come once.
    tick(*s, 40);
    EXPECT_EQ(link.state[0], 1);
    EXPECT_EQ(denied, 1);
    EXPECT_EQ(access->screenRequests, 1);
    EXPECT_EQ(desktop.grabCount(), 0);
}

TEST_F(TickTest, FailedWindowListGivesStateOne)
{
    desktop.with([](auto& d) { d.listFails = true; });
    auto s = make(0, 2);
    tick(*s, 8);
    EXPECT_EQ(link.state[0], 1);
    // The failure is logged with the reason the desktop gave, and viewers get the same state as
    // for a missing permission.
    EXPECT_TRUE(logged("screen: could not list windows: refused"));
    desktop.with([](auto& d) { d.listFails = false; });
    ASSERT_TRUE(tickUntilSent(*s, 1));
    EXPECT_EQ(link.state[0], 0);
}

// ---- the camera channel ----

TEST_F(TickTest, CameraPicturesReachViewersOnTheirChannel)
{
    auto s = make(1, 3);
    for (int i = 0; i < 2000 && link.sentCount() == 0; ++i) {
        tick(*s);
        if (link.sentCount() == 0)
            std::this_thread::sleep_for(milliseconds(2));  // the camera thread delivers
    }
    ASSERT_GT(link.sentCount(), 0u);
    const std::string f = link.sent[0].frame;
    EXPECT_EQ(f[0], 1);  // a key
    EXPECT_EQ(f[1], 1);  // channel 1
    // Little-endian 16-bit sizes: 480 is 224 + 256 x 1. The casts matter because char may be
    // signed, and 224 would then turn negative. 1280 x 720 scaled to 480 wide is 270 high.
    EXPECT_EQ(uint8_t(f[2]) | uint8_t(f[3]) << 8, 480);
    EXPECT_EQ(uint8_t(f[4]) | uint8_t(f[5]) << 8, 270);
    EXPECT_EQ(link.state[1], 0);

    // Not wanted any more: the camera stops (its thread ends after the read under way).
    s->mode = 0;
    tick(*s);
    int reads = cameras.reads;
    // Waits up to 25 x 200 ms = 5 s for the counter to stand still over one pause; the check after
    // the loop then demands a second still pause.
    for (int i = 0; i < 25; ++i) {
        std::this_thread::sleep_for(milliseconds(200));
        if (cameras.reads == reads)
            break;
        reads = cameras.reads;
    }
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_EQ(cameras.reads, reads);
}

TEST_F(TickTest, CameraPreviewAloneEncodesNothing)
{
    // With no viewers, previewWanted is the one reason left to run the camera.
    link.viewers = 0;
    auto s = make(1, 3);
    std::atomic<int> previews{0};
    s->onCameraFrame = [&](std::shared_ptr<const BgraImage> p) {
        // The preview gets the camera's full size, not the reduced picture that viewers get.
        EXPECT_EQ(p->width, 1280);
        ++previews;
    };
    s->previewWanted = true;
    for (int i = 0; i < 2000 && previews == 0; ++i) {
        tick(*s);
        if (previews == 0)
            std::this_thread::sleep_for(milliseconds(2));
    }
    EXPECT_GT(previews, 0);
    EXPECT_EQ(link.sentCount(), 0u);
}

TEST_F(TickTest, CameraAccessIsAskedOrReportedOnce)
{
    struct Case {
        CaptureAccess::State state;
        int requests, denied;
    };
    // A refusal is reported and not asked about again; a state of NotAsked leads to a request and
    // no report. FakeAccess never changes its state on a request, so both hold for all 40 ticks.
    for (const Case c : {Case{CaptureAccess::State::Refused, 0, 1}, Case{CaptureAccess::State::NotAsked, 1, 0}}) {
        auto a = std::make_shared<FakeAccess>();
        access = a;
        a->cameraState = c.state;
        int denied = 0;
        auto s = make(1, 3);
        s->onCameraDenied = [&] { ++denied; };
        tick(*s, 40);
        EXPECT_EQ(link.state[1], 1);
        EXPECT_EQ(denied, c.denied);
        EXPECT_EQ(a->cameraRequests, c.requests);
        // Without permission the device is not even opened.
        EXPECT_EQ(cameras.opens, 0);
    }
}

TEST_F(TickTest, MissingCameraIsTriedAgainAtMostOnceASecond)
{
    cameras.present = false;
    auto s = make(1, 3);
    for (int i = 0; i < 60; ++i) {  // three seconds
        tick(*s);
        std::this_thread::sleep_for(milliseconds(1));  // lets a failed open finish
    }
    // Retried, but not on every tick (the exact retry is RvCamera's own test).
    EXPECT_GE(cameras.opens, 1);
    // At most one attempt at the start and one after each of the three seconds.
    EXPECT_LE(cameras.opens, 4);
    EXPECT_EQ(link.sentCount(), 0u);
    EXPECT_EQ(link.state[1], 0) << "a missing camera is no error for the viewers";
}

TEST_F(TickTest, TestPictureOnTheCameraChannelIsOneWholeTile)
{
    auto s = make(1, 3, true);
    // The camera channel has a picture ready within two ticks, sooner than the four a JPEG viewer
    // waits for on the screen channel.
    tick(*s, 2);
    ASSERT_GT(link.sentCount(), 0u);
    const std::string f = link.sent[0].frame;
    EXPECT_EQ(f[1], 1);
    EXPECT_EQ(uint8_t(f[6]), 1);  // one tile
    // The test picture takes the camera's place, so no device is opened.
    EXPECT_EQ(cameras.opens, 0);
}

TEST(FakeImage, BarsAndTheMovingLine)
{
    const BgraImage a = ScreenShare::fakeImage(0), b = ScreenShare::fakeImage(1);
    ASSERT_EQ(a.width, 1280);
    ASSERT_EQ(a.height, 720);
    // Reads one pixel as blue, green, red, alpha, with y counted from the top row.
    const auto px = [](const BgraImage& img, int x, int y) {
        const uint8_t* p = img.row(y) + size_t(x) * 4;
        return std::array<int, 4>{p[0], p[1], p[2], p[3]};
    };
    EXPECT_EQ(px(a, 5, 5), (std::array<int, 4>{36, 33, 33, 255}));
    // Bar 0 at the bottom (rows 80 from the bottom edge up), bar 5 at the top.
    EXPECT_EQ(px(a, 500, 720 - 571), (std::array<int, 4>{230, 115, 51, 255}));
    // Heights are given from the bottom edge and turned into rows: 720 - 121 = 599 lies in bar 0,
    // 720 - 571 = 149 in bar 5.
    EXPECT_EQ(px(a, 500, 720 - 121), (std::array<int, 4>{102, 115, 179, 255}));
    EXPECT_EQ(px(a, 220, 10), (std::array<int, 4>{255, 255, 255, 255}));
    EXPECT_EQ(px(b, 260, 10), (std::array<int, 4>{255, 255, 255, 255}));
    // The white line has left x 220 by picture 1, so it moved and did not merely grow wider.
    EXPECT_NE(px(b, 220, 10), (std::array<int, 4>{255, 255, 255, 255}));
}

}  // namespace
