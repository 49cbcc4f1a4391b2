// The upload check of a share's first link: one run of the network-quality tool, its
// ul_throughput in Mbit/s, and the advice that a low value gives.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace rv {

inline constexpr const char* kNetworkQualityTool = "/usr/bin/networkQuality";

// Mbit/s from the tool's JSON output; none when it is not an object or the value is missing,
// not a number, or not above 0.
std::optional<double> uploadMbits(const std::string& json);

struct UploadAdvice {
    const char* pattern;  // the English text with one %.1f, to translate and then fill
    double seconds;
};
// Below 3: the slow-upload advice for 10 s; below 8: the fine-for-music advice for 8 s; else none.
std::optional<UploadAdvice> uploadAdvice(double mbits);
// The pattern filled with the value.
std::string fillAdvice(const std::string& pattern, double mbits);

// Runs tool ("-d", "-c", "-M", "8") in the background; once it has ended, done gets the value
// (none when its output gave none) on the child's reader thread. False, and no call, when
// the tool is not executable or could not start.
bool runUploadCheck(const std::string& tool, std::function<void(std::optional<double> mbits)> done);

}  // namespace rv
