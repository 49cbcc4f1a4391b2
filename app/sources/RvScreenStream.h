// Keeps one screen capture running for the screen channel and holds its latest picture.
// The capture runs on its own thread ("ruvostream.screenstream") with a connection of its
// own to the desktop, at most one picture per frame interval, scaled to the configured size.
#pragma once

#include "BgraImage.h"
#include "Dispatch.h"
#include "ScreenCapture.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

struct CaptureConfig {
    int width = 0, height = 0;  // the pictures' size
    ScreenRect source;          // the crop, in the filter's coordinates; empty: all
    bool showsCursor = true;
};

class RvScreenStream {
public:
    using CaptureFactory = std::function<std::unique_ptr<ScreenCapture>(std::string& error)>;
    struct Options {
        CaptureFactory capture;                      // empty: the X display
        rv::MainQueue* main = nullptr;               // empty: the process's main queue
        std::function<void(const std::string&)> log;  // empty: RvLog
        std::chrono::milliseconds interval{1000 / 6};
    };

    RvScreenStream() : RvScreenStream(Options{}) {}
    explicit RvScreenStream(Options options);
    ~RvScreenStream();
    RvScreenStream(const RvScreenStream&) = delete;
    RvScreenStream& operator=(const RvScreenStream&) = delete;

    // Main thread. A stream exists (it may not have a picture yet).
    bool running() const { return worker_ != nullptr; }
    const std::string& key() const { return key_; }
    // Nothing when a stream runs with the same key; a running stream takes the new filter
    // and configuration; otherwise a new stream starts.
    void showFilter(const CaptureFilter& filter, const CaptureConfig& config, const std::string& key);
    // Forgets the stream and its key, stops the capture and drops the latest picture.
    void stop();
    // Main thread: the latest picture, or none.
    std::shared_ptr<const BgraImage> copyLatest();

private:
    struct Worker;
    // Main thread: the worker with this generation stopped by itself.
    void stopped(uint64_t generation);

    Options options_;
    std::unique_ptr<Worker> worker_;
    std::string key_;
    uint64_t generation_ = 0;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);  // posted reports check it
};
