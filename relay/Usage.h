// The relay's traffic counters for the current UTC month and their file.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace rv {

// "2026-12" for the UTC month of t.
std::string utcMonth(std::chrono::system_clock::time_point t);

struct UsageSnapshot {
  std::string month;
  std::int64_t in = 0;
  std::int64_t out = 0;
};

class Usage {
 public:
  std::atomic<std::int64_t> in{0};
  std::atomic<std::int64_t> out{0};

  // Rolls over to the month of `now` (zeroing both counters) when it changed.
  UsageSnapshot snapshot(std::chrono::system_clock::time_point now);

  // Takes the file's counters when its month is the month of `now`; anything else
  // (empty, unreadable, another month) starts from 0.
  void load(const std::string& fileText, std::chrono::system_clock::time_point now);

 private:
  std::mutex monthMu_;
  std::string month_;
};

// {"month":"2026-12","in":1,"out":2} with the keys in this order.
std::string encodeUsage(const UsageSnapshot& s);

// Writes usage.json.tmp (mode 0600), syncs it and renames it over usage.json. Blocking
// file work: run it off the io thread.
bool saveUsageFile(const std::string& dataDir, const UsageSnapshot& s);

// The whole file as text; empty when missing or unreadable.
std::string readTextFile(const std::string& path);

}  // namespace rv
