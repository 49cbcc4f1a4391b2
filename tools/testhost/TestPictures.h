// Known test pictures encoded by the studio's real picture encoders (JPEG tiles, full and
// light H.264), so that browser tests can check what the page draws. One worker thread
// hands each running channel's picture to its ScreenShare five times a second; the
// encoders send the variants that have viewers through the server's picture queue.
#pragma once

#include "BgraImage.h"
#include "ScreenShare.h"
#include "ServerScreenLink.h"
#include "StreamServer.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class TestPictures {
public:
    static constexpr int kWidth = 320;
    static constexpr int kHeight = 240;
    static constexpr int kMaxSeconds = 600;

    explicit TestPictures(StreamServer& server);
    // Stops the worker and the encoders.
    ~TestPictures();
    TestPictures(const TestPictures&) = delete;
    TestPictures& operator=(const TestPictures&) = delete;

    // Marks the channel shared and sends the pattern on it for the given seconds, replacing
    // what that channel ran before; 0 seconds stops the channel. False for an unknown pattern
    // or a channel or duration out of range.
    bool run(int channel, const std::string& pattern, int seconds);
    void stop();

    // "quad": four quadrants, red top left, green top right, blue bottom left, white bottom
    // right. "quad-changed": the same with a yellow 64 x 64 square at (32, 32), inside the
    // first 128 x 128 tile only. Empty for another name.
    static BgraImage pattern(const std::string& name);

private:
    struct Run {
        BgraImage picture;
        std::chrono::steady_clock::time_point until;
    };

    void work();

    ServerScreenLink link_;
    std::unique_ptr<ScreenShare> shares_[2];
    std::mutex mutex_;
    std::condition_variable wake_;
    Run runs_[2];
    unsigned generation_ = 0;  // counts commands
    bool quit_ = false;
    std::thread worker_;
};
