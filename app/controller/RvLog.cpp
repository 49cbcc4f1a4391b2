/*
 * Turns a message into a stamped line and puts it in a size-limited file. RvLog hands each message
 * to one process-wide RvLogger, whose log() drops recent repeats, settles the path on first use
 * and passes the line to write(). That appends while the file is within kMaxBytes; otherwise
 * replaceFile() starts a new file holding just that line.
 */
#include "RvLog.h"

#include "AppPaths.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Loops because write may take only part of the bytes. A signal interruption is retried, and a
// result of 0 counts as failure so the loop cannot spin.
bool writeAll(int fd, const std::string& bytes) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

// mkdir -p for the folder part of path.
void makeParents(const std::string& path) {
    // Starts at 1 to skip the root slash: "/a/b/x.log" makes "/a" and "/a/b". The result of mkdir
    // is ignored, as it also fails for folders that exist.
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        ::mkdir(path.substr(0, slash).c_str(), 0700);
    }
}

}  // namespace

std::string RvLogDefaultPath() {
    // A test instance logs into its own folder, never into the producer's log.
    if (std::getenv("RUVOSTREAM_PORT_OFFSET")) return (rv::AppPaths::process().supportDir() / "RuvoStream.log").string();
    // XDG asks that a relative XDG_STATE_HOME be ignored.
    const char* state = std::getenv("XDG_STATE_HOME");
    std::string base;
    if (state && state[0] == '/') {
        base = state;
    } else {
        const char* home = std::getenv("HOME");
        if (!home || home[0] != '/') return {};
        base = std::string(home) + "/.local/state";
    }
    return base + "/RuvoStream/RuvoStream.log";
}

std::string RvLogLine(std::chrono::system_clock::time_point when, const std::string& message) {
    std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    localtime_r(&t, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    std::string line = stamp;
    line += "  ";
    line += message;
    line += '\n';
    return line;
}

RvLogger::RvLogger(std::string path, Clock clock) : path_(std::move(path)), clock_(std::move(clock)) {
    pathResolved_ = !path_.empty();
    if (!clock_.monotonic) clock_.monotonic = [] { return std::chrono::steady_clock::now(); };
    if (!clock_.wall) clock_.wall = [] { return std::chrono::system_clock::now(); };
}

void RvLogger::log(const std::string& message) {
    std::lock_guard lock(mutex_);
    auto now = clock_.monotonic();
    auto seen = recent_.find(message);
    // A dropped repeat does not renew its time: sent every 10 s, a message is written at 0 s and
    // again at 60 s.
    if (seen != recent_.end() && now - seen->second < kRepeatGap) return;
    // Forgetting everything bounds the memory, at the price that a repeat may be written early.
    if (recent_.size() > kMaxRecent) recent_.clear();
    recent_[message] = now;

    if (!pathResolved_) {
        path_ = RvLogDefaultPath();
        pathResolved_ = true;
    }
    if (path_.empty()) return;
    write(RvLogLine(clock_.wall(), message));
}

void RvLogger::write(const std::string& line) {
    struct stat st{};
    if (::stat(path_.c_str(), &st) == 0 && static_cast<std::size_t>(st.st_size) <= kMaxBytes) {
        int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd < 0) return;
        writeAll(fd, line);
        ::close(fd);
        return;
    }
    replaceFile(line);
}

// No file yet, or one past the limit: the line becomes the whole file, swapped in atomically
// so a reader never sees a half-written log.
void RvLogger::replaceFile(const std::string& line) {
    makeParents(path_);
    std::string temp = path_ + ".XXXXXX";
    // The temporary file sits beside the log, since rename works only within one file system.
    int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return;
    bool ok = writeAll(fd, line);
    // close stands first in the test, so the descriptor is released even after a failed write.
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(temp.c_str(), path_.c_str()) != 0) ::unlink(temp.c_str());
}

void RvLog(const std::string& message) {
    static RvLogger logger;
    logger.log(message);
}
