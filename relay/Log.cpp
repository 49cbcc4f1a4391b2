/*
 * Writes stamped log lines straight to descriptor 2 and turns durations into short text.
 */
#include "Log.h"

#include <cstdio>
#include <unistd.h>

namespace rv {

std::string logStamp(const std::tm& t) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", t.tm_year + 1900, t.tm_mon + 1,
                t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  return buf;
}

void logLine(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  // Fills a local struct, since the shared one behind localtime could be overwritten by another
  // thread.
  localtime_r(&now, &local);
  std::string line = logStamp(local);
  line.append(message);
  line.push_back('\n');
  // One write per line so lines of concurrent tasks never interleave.
  [[maybe_unused]] auto n = ::write(2, line.data(), line.size());
}

std::string formatDuration(std::chrono::steady_clock::duration d) {
  using namespace std::chrono;
  long long ms = duration_cast<milliseconds>(d).count();
  if (ms < 0) ms = 0;
  // Rounds before splitting, so 59,600 ms becomes 60 s and prints as "1m0s", not "60s".
  long long s = (ms + 500) / 1000;
  long long h = s / 3600, m = (s / 60) % 60, sec = s % 60;
  std::string out;
  if (h > 0) out += std::to_string(h) + "h";
  // Minutes show whenever hours do, even when zero: 3600 s gives "1h0m0s".
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  out += std::to_string(sec) + "s";
  return out;
}

}  // namespace rv
