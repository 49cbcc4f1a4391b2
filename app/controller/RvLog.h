// The app's event log: one time-stamped line per noteworthy event, in a small text file
// the producer can send when something went wrong.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

// Appends "yyyy-MM-dd HH:mm:ss  message\n" to the app's log file. Callable from any thread;
// a message already written less than 60 s ago is dropped. Failures are silent.
void RvLog(const std::string& message);

// The log file: $XDG_STATE_HOME/RuvoStream/RuvoStream.log, by default
// ~/.local/state/RuvoStream/RuvoStream.log; "" when no home folder is known. A test instance
// (RUVOSTREAM_PORT_OFFSET set) logs into its own support folder instead.
std::string RvLogDefaultPath();

// One log line for the given local time: "yyyy-MM-dd HH:mm:ss  message\n".
std::string RvLogLine(std::chrono::system_clock::time_point when, const std::string& message);

// The logger behind RvLog, with the file and the clocks injectable for tests.
class RvLogger {
public:
    struct Clock {
        // Decides the once-a-minute rule; monotonic so a wall-clock jump cannot mute a message.
        std::function<std::chrono::steady_clock::time_point()> monotonic;
        // Stamps the line.
        std::function<std::chrono::system_clock::time_point()> wall;
    };

    static constexpr std::size_t kMaxBytes = 200000;
    static constexpr std::size_t kMaxRecent = 200;
    static constexpr std::chrono::seconds kRepeatGap{60};

    // An empty path is resolved by RvLogDefaultPath() on first use; empty clocks use the system's.
    explicit RvLogger(std::string path = {}, Clock clock = {});

    void log(const std::string& message);

private:
    void write(const std::string& line);
    void replaceFile(const std::string& line);

    std::mutex mutex_;  // held for the whole call, so lines never interleave
    std::string path_;
    bool pathResolved_ = false;
    Clock clock_;
    std::unordered_map<std::string, std::chrono::steady_clock::time_point> recent_;
};
