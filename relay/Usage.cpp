/*
 * Keeps traffic totals for one UTC month and turns them into a small JSON file and back. The
 * counters are atomics that can be raised without the lock; the mutex covers the month and its
 * rollover. load overwrites both counters, so it belongs before counting starts.
 */
#include "Usage.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

namespace rv {

std::string utcMonth(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm utc{};
  gmtime_r(&tt, &utc);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02d", utc.tm_year + 1900, utc.tm_mon + 1);
  return buf;
}

UsageSnapshot Usage::snapshot(std::chrono::system_clock::time_point now) {
  std::lock_guard lock(monthMu_);
  std::string m = utcMonth(now);
  // month_ starts empty, so without an earlier load the first snapshot also counts as a change and
  // zeroes the counters.
  if (m != month_) {
    month_ = m;
    in.store(0);
    out.store(0);
  }
  return {month_, in.load(), out.load()};
}

void Usage::load(const std::string& text, std::chrono::system_clock::time_point now) {
  std::lock_guard lock(monthMu_);
  month_ = utcMonth(now);
  in.store(0);
  out.store(0);
  // With exceptions turned off, bad text yields a discarded value, which is not an object, so the
  // zeros set above stand.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return;
  auto m = j.find("month");
  if (m == j.end() || !m->is_string() || m->get<std::string>() != month_) return;
  auto num = [&](const char* k) -> std::int64_t {
    auto it = j.find(k);
    return it != j.end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
  };
  in.store(num("in"));
  out.store(num("out"));
}

std::string encodeUsage(const UsageSnapshot& s) {
  nlohmann::ordered_json j;
  j["month"] = s.month;
  j["in"] = s.in;
  j["out"] = s.out;
  return j.dump();
}

bool saveUsageFile(const std::string& dataDir, const UsageSnapshot& s) {
  std::string tmp = dataDir + "/usage.json.tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::string text = encodeUsage(s);
  bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
  // The call stands left of "&&", so sync and close run even after a failed write and the
  // descriptor is not leaked.
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  if (!ok) return false;
  // Renaming after the sync replaces the old file in one step, so a reader does not meet a
  // half-written one.
  return std::rename(tmp.c_str(), (dataDir + "/usage.json").c_str()) == 0;
}

std::string readTextFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, std::size_t(n));
  }
  ::close(fd);
  return out;
}

}  // namespace rv
