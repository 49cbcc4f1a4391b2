// The camera's own pace: pictures closer than 70 ms to the last kept one are dropped, and
// a camera that went away is tried again no sooner than a second later; the V4L2 backend's
// failures without a camera, and the test pattern.
#include "RvCamera.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

// Each read is 30 ms after the previous one on the shared clock; after 30 reads the
// device is gone.
struct PacedCamera : CameraDevice {
    PacedCamera(std::atomic<int64_t>& clock, std::atomic<int>& opens) : clock(clock), opens(opens) {}
    bool open() override
    {
        ++opens;
        return true;
    }
    Read read(BgraImage& out, int) override
    {
        if (index == 30)
            return Read::Failed;
        clock += 30;
        out = BgraImage(16, 16);
        out.pixels[0] = uint8_t(index++);
        return Read::Picture;
    }
    void close() override {}
    std::atomic<int64_t>& clock;
    std::atomic<int>& opens;
    int index = 0;
};

TEST(RvCamera, KeepsAtMostOnePictureIn70MsAndRetriesAfterASecond)
{
    std::atomic<int64_t> now{0};
    std::atomic<int> opens{0};
    RvCamera camera([&] { return std::make_unique<PacedCamera>(now, opens); }, [&] { return now.load(); });
    camera.start();
    for (int i = 0; i < 2000 && camera.running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the camera thread reads
    ASSERT_FALSE(camera.running()) << "the device went away";
    // Kept: reads 0, 3, 6, ... 27 (30 ms apart, 90 ms between kept ones).
    const auto latest = camera.copyLatest();
    ASSERT_TRUE(latest);
    EXPECT_EQ(latest->pixels[0], 27);

    camera.start();  // less than a second after the failure
    EXPECT_FALSE(camera.running());
    EXPECT_EQ(opens, 1);
    now += RvCamera::kRetryMs;
    camera.start();
    for (int i = 0; i < 2000 && opens < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    camera.stop();
    EXPECT_EQ(opens, 2);
    EXPECT_FALSE(camera.copyLatest()) << "stopping drops the picture";
}

// A device whose read waits until the test lets it go (or 5 s pass).
struct HeldCamera : CameraDevice {
    std::mutex mutex;
    std::condition_variable wake;
    bool released = false;
    std::atomic<bool> inRead{false};
    std::atomic<bool> closed{false};
    bool open() override { return true; }
    Read read(BgraImage&, int) override
    {
        std::unique_lock lock(mutex);
        inRead = true;
        wake.wait_for(lock, std::chrono::seconds(5), [this] { return released; });
        inRead = false;
        return Read::Nothing;
    }
    void close() override { closed = true; }
    void release()
    {
        std::lock_guard lock(mutex);
        released = true;
        wake.notify_all();
    }
};

TEST(RvCamera, StopReturnsWithoutWaitingForTheDevicesRead)
{
    auto held = std::make_shared<HeldCamera>();
    struct Handle : CameraDevice {
        std::shared_ptr<HeldCamera> d;
        bool open() override { return d->open(); }
        Read read(BgraImage& out, int ms) override { return d->read(out, ms); }
        void close() override { d->close(); }
    };
    {
        RvCamera camera([held] {
            auto h = std::make_unique<Handle>();
            h->d = held;
            return h;
        });
        camera.start();
        for (int i = 0; i < 5000 && !held->inRead; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(held->inRead.load());
        camera.stop();
        EXPECT_TRUE(held->inRead.load()) << "stop waited for the read to end";
        EXPECT_FALSE(camera.running());
        EXPECT_FALSE(camera.copyLatest());
        held->release();
    }  // destruction waits for the ending thread
    EXPECT_TRUE(held->closed.load());
}

}  // namespace

namespace {

TEST(V4l2Camera, MissingOrNotACameraDoesNotOpen)
{
    for (const char* path : {"/nonexistent/video9", "/dev/null"}) {
        auto device = makeV4l2Camera(path);
        EXPECT_FALSE(device->open()) << path;
        BgraImage picture;
        EXPECT_EQ(device->read(picture, 10), CameraDevice::Read::Failed) << path;
        device->close();
    }
}

TEST(TestPatternCamera, PicturesChangeFromFrameToFrame)
{
    auto device = makeTestPatternCamera();
    ASSERT_TRUE(device->open());
    BgraImage a, b;
    ASSERT_EQ(device->read(a, 1000), CameraDevice::Read::Picture);
    ASSERT_EQ(device->read(b, 1000), CameraDevice::Read::Picture);
    EXPECT_EQ(a.width, 640);
    EXPECT_EQ(a.height, 480);
    EXPECT_NE(a.pixels, b.pixels);
}

}  // namespace
