// Stand-ins for the picture sources' surroundings: a server side whose counts, flags and
// states the test sets (thread-safe: the work queue reads it too), a desktop whose windows
// the test lists, and a camera that hands out numbered pictures.
#pragma once

#include "CameraDevice.h"
#include "CaptureAccess.h"
#include "ScreenCapture.h"
#include "ScreenLink.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

// The overrides reach the fields through with(), because the tick and the work queue may call in
// from different threads. A test can set a field directly while no work is under way, such as
// before the first tick.
struct CaptureLink : ScreenLink {
    std::mutex mutex;
    int full = 0, light = 0, jpeg = 0, level = 0, viewers = 1;
    bool shares = true;
    bool key[2][2] = {};  // [channel][light]
    int state[2] = {};
    uint32_t display = 0;
    bool shared[2] = {};
    std::vector<ScreenMsg> sent;

    // Runs f on the struct under the lock and returns its result by value, since a plain auto
    // return type drops references. The mutex is not recursive, so f must not call an override or
    // sentCount() on the same link.
    template <class F>
    auto with(F f)
    {
        std::lock_guard lock(mutex);
        return f(*this);
    }
    size_t sentCount()
    {
        std::lock_guard lock(mutex);
        return sent.size();
    }

    int fullH264Viewers() override { return with([](auto& l) { return l.full; }); }
    int lightH264Viewers() override { return with([](auto& l) { return l.light; }); }
    int jpegViewers() override { return with([](auto& l) { return l.jpeg; }); }
    int uploadLevel() override { return with([](auto& l) { return l.level; }); }
    bool takeKeyRequest(int c, bool isLight) override
    {
        // Reads and clears the flag in one step under the lock, so a raised request is handed out
        // once. isLight serves as the second index: false is 0, true is 1.
        return with([&](auto& l) { return std::exchange(l.key[c][isLight], false); });
    }
    void raiseKeyRequest(int c, bool isLight) override
    {
        with([&](auto& l) { l.key[c][isLight] = true; });
    }
    void sendScreen(ScreenMsg&& msg) override
    {
        with([&](auto& l) { l.sent.push_back(std::move(msg)); });
    }
    int screenViewers() override { return with([](auto& l) { return l.viewers; }); }
    bool sharing() override { return with([](auto& l) { return l.shares; }); }
    int screenState(int c) override { return with([&](auto& l) { return l.state[c]; }); }
    void setScreenState(int c, int s) override
    {
        with([&](auto& l) { l.state[c] = s; });
    }
    uint32_t shareDisplay() override { return with([](auto& l) { return l.display; }); }
    void setChannelShared(int c, bool on) override
    {
        with([&](auto& l) { l.shared[c] = on; });
    }
};

// One desktop shared by every connection the code under test opens to it.
struct FakeDesktop {
    std::mutex mutex;
    std::condition_variable grabbed;
    ShareableContent content;
    long desktop = 0;
    bool listFails = false;
    // Includes refused requests, since shareableContent() adds to it before it looks at listFails.
    int lists = 0;
    int grabs = 0;
    std::vector<CaptureFilter> filters;  // of every grab
    bool grabFails = false;
    // Advances only while failOpensFrom is 0 or more, because factory() tests that first. With
    // failOpensFrom at 1, opening 0 succeeds and openings 1, 2 and so on fail.
    int opens = 0;
    int failOpensFrom = -1;  // openings with this index or later fail (-1: none)

    std::function<std::unique_ptr<ScreenCapture>(std::string&)> factory();

    template <class F>
    auto with(F f)
    {
        std::lock_guard lock(mutex);
        return f(*this);
    }
    int grabCount()
    {
        return with([](auto& d) { return d.grabs; });
    }
    int listCount()
    {
        return with([](auto& d) { return d.lists; });
    }

    // Waits (bounded) until n grabs have been made in all.
    bool waitGrabs(int n, std::chrono::milliseconds limit = std::chrono::seconds(5))
    {
        std::unique_lock lock(mutex);
        // The wait releases the lock so that grab() can get in. It returns at once when the count
        // is already reached, and false when the limit passes first.
        return grabbed.wait_for(lock, limit, [&] { return grabs >= n; });
    }
};

// Holds a reference to the desktop and no state of its own, so counts add up over all connections
// and a flag the test changes takes effect at the next call. The desktop must outlive it.
class FakeScreen final : public ScreenCapture {
public:
    explicit FakeScreen(FakeDesktop& d) : d_(d) {}
    bool shareableContent(ShareableContent& out, std::string& error) override
    {
        std::lock_guard lock(d_.mutex);
        ++d_.lists;
        if (d_.listFails) {
            error = "refused";
            return false;
        }
        out = d_.content;
        return true;
    }
    bool grab(const CaptureFilter& filter, const ScreenRect& source, bool, BgraImage& out,
              std::string& error) override
    {
        std::lock_guard lock(d_.mutex);
        ++d_.grabs;
        d_.filters.push_back(filter);
        // Comes before the failure check, so a failing grab wakes waitGrabs() too. The waiter goes
        // on once this method has let go of the lock.
        d_.grabbed.notify_all();
        if (d_.grabFails) {
            error = "the window is gone";
            return false;
        }
        // A display filter gives a picture the size of its displayFrame, any other kind a fixed
        // 800 x 600. A non-empty source overrides both: a source of 1200 x 700 yields a 1200 x 700
        // picture.
        const ScreenRect whole = filter.kind == CaptureFilter::Kind::Display ? filter.displayFrame : ScreenRect{0, 0, 800, 600};
        const ScreenRect area = source.empty() ? ScreenRect{0, 0, whole.width, whole.height} : source;
        out = BgraImage(int(area.width), int(area.height));
        for (size_t i = 0; i < out.pixels.size(); i += 4) {
            // The cast keeps the low eight bits of the count, so the value wraps from 255 to 0 but
            // two neighbouring pictures still differ.
            out.pixels[i] = uint8_t(d_.grabs);  // every picture differs
            out.pixels[i + 1] = 0x80;
            out.pixels[i + 3] = 255;
        }
        return true;
    }
    long currentDesktop() override
    {
        std::lock_guard lock(d_.mutex);
        return d_.desktop;
    }

private:
    FakeDesktop& d_;
};

inline std::function<std::unique_ptr<ScreenCapture>(std::string&)> FakeDesktop::factory()
{
    return [this](std::string& error) -> std::unique_ptr<ScreenCapture> {
        // Held while the screen is built, which works because the FakeScreen constructor takes no
        // lock.
        std::lock_guard lock(mutex);
        if (failOpensFrom >= 0 && opens++ >= failOpensFrom) {
            error = "no display";
            return nullptr;
        }
        return std::make_unique<FakeScreen>(*this);
    };
}

struct FakeAccess : CaptureAccess {
    std::atomic<State> screenState{State::Granted}, cameraState{State::Granted};
    std::atomic<int> screenRequests{0}, cameraRequests{0};
    State screen() override { return screenState; }
    // Asking is counted and leaves the state as it was; a test that wants an answer sets
    // screenState itself.
    void requestScreen() override { ++screenRequests; }
    State camera() override { return cameraState; }
    void requestCamera() override { ++cameraRequests; }
};

// Opens as told; each read hands out a 1280 x 720 picture.
struct FakeCameras {
    std::atomic<bool> present{true};
    std::atomic<int> opens{0};
    std::atomic<int> reads{0};

    std::function<std::unique_ptr<CameraDevice>()> factory()
    {
        // Each call makes a new device, but all of them share this object's flag and counters, so
        // it must outlive them.
        return [this] { return std::make_unique<Device>(*this); };
    }

    struct Device : CameraDevice {
        explicit Device(FakeCameras& o) : owner(o) {}
        bool open() override
        {
            // Counted before the result is known, so failed openings show up in opens as well.
            ++owner.opens;
            return owner.present.load();
        }
        Read read(BgraImage& out, int) override
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));  // a device's pace
            out = BgraImage(1280, 720);
            for (size_t i = 0; i < out.pixels.size(); i += 4)
                out.pixels[i + 3] = 255, out.pixels[i + 2] = uint8_t(owner.reads++);
            return Read::Picture;
        }
        void close() override {}
        FakeCameras& owner;
    };
};
