// The relay's log: every line to standard error, prefixed with the local date and time.
#pragma once
#include <chrono>
#include <ctime>
#include <string>
#include <string_view>

namespace rv {

// "2026/12/14 22:41:05 " for the given local time.
std::string logStamp(const std::tm& local);

// Writes one time-stamped line to standard error.
void logLine(std::string_view message);

// A duration rounded to whole seconds in the compact form 45s, 2m5s, 1h0m3s.
std::string formatDuration(std::chrono::steady_clock::duration d);

}  // namespace rv
