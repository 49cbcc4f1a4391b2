/*
 * Repeats a known picture on up to two channels for a limited time. run() stores the picture and
 * its end time under the mutex, raises the generation count and wakes the worker, which it starts
 * on first use. The worker passes each live picture to that channel's encoder, then sleeps until
 * the next round or command.
 */
#include "TestPictures.h"

#include <cstring>
#include <utility>

namespace {

// The right and bottom edges are excluded, so 32 to 96 covers 64 pixels. Nothing is clipped: the
// rectangle must lie inside the image.
void fill(BgraImage& image, int x0, int y0, int x1, int y1, uint8_t r, uint8_t g, uint8_t b)
{
    for (int y = y0; y < y1; ++y) {
        uint8_t* p = image.row(y) + size_t(x0) * 4;
        for (int x = x0; x < x1; ++x, p += 4) {
            p[0] = b;
            p[1] = g;
            p[2] = r;
            p[3] = 255;
        }
    }
}

}  // namespace

TestPictures::TestPictures(StreamServer& server) : link_(server) {}

TestPictures::~TestPictures()
{
    stop();
}

BgraImage TestPictures::pattern(const std::string& name)
{
    if (name != "quad" && name != "quad-changed")
        return {};
    BgraImage image(kWidth, kHeight);
    const int midX = kWidth / 2, midY = kHeight / 2;
    fill(image, 0, 0, midX, midY, 255, 0, 0);
    fill(image, midX, 0, kWidth, midY, 0, 255, 0);
    fill(image, 0, midY, midX, kHeight, 0, 0, 255);
    fill(image, midX, midY, kWidth, kHeight, 255, 255, 255);
    if (name == "quad-changed")
        fill(image, 32, 32, 96, 96, 255, 255, 0);
    return image;
}

bool TestPictures::run(int channel, const std::string& name, int seconds)
{
    if (channel < 0 || channel > 1 || seconds < 0 || seconds > kMaxSeconds)
        return false;
    // With 0 seconds the name isn't checked, and the empty picture stored makes the worker skip
    // the channel.
    BgraImage picture = seconds > 0 ? pattern(name) : BgraImage();
    if (seconds > 0 && picture.empty())
        return false;
    // Shared first, so that the listeners' hello offers the channel before pictures flow.
    link_.setChannelShared(channel, true);
    std::lock_guard<std::mutex> lock(mutex_);
    runs_[channel].picture = std::move(picture);
    runs_[channel].until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    ++generation_;
    if (!worker_.joinable())
        worker_ = std::thread([this] { work(); });
    wake_.notify_all();
    return true;
}

void TestPictures::stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        quit_ = true;
        wake_.notify_all();
    }
    // Joined without the mutex, which the worker needs to finish. The shares go only afterwards,
    // because the worker uses them unlocked.
    if (worker_.joinable())
        worker_.join();
    for (auto& share : shares_)
        share.reset();
}

void TestPictures::work()
{
    using clock = std::chrono::steady_clock;
    constexpr auto kInterval = std::chrono::milliseconds(200);
    std::unique_lock<std::mutex> lock(mutex_);
    while (!quit_) {
        // Read before encoding, so a command that arrives while the mutex is released ends the
        // wait below at once.
        const unsigned seen = generation_;
        // The interval counts from here: a pass of 50 ms leaves a wait of 150 ms.
        const auto now = clock::now();
        for (int ch = 0; ch < 2; ++ch) {
            Run& r = runs_[ch];
            if (r.picture.empty() || now >= r.until)
                continue;
            if (!shares_[ch])
                shares_[ch] = std::make_unique<ScreenShare>(link_, ch);
            // Copied so that run() can replace the stored picture while this one is being encoded
            // without the lock.
            const BgraImage picture = r.picture;
            lock.unlock();
            shares_[ch]->process(picture);
            lock.lock();
        }
        // A new command is encoded at once, so the change reaches the viewers promptly.
        wake_.wait_until(lock, now + kInterval, [&] { return quit_ || generation_ != seen; });
    }
}
