#include "Relaunch.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

extern char** environ;

namespace rv {

bool spawnRelaunch(const std::string& waiter, pid_t oldPid, const std::string& program,
                   const std::vector<std::string>& args) {
    std::vector<std::string> all = {waiter, std::to_string(oldPid), program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawnattr_t attr;
    if (posix_spawnattr_init(&attr) != 0) return false;
    // A session of its own: the waiter outlives this process and its terminal's signals.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    pid_t pid = 0;
    // Every descriptor of the app is close-on-exec, so the waiter holds no socket of ours.
    int rc = posix_spawn(&pid, waiter.c_str(), nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    return rc == 0;
}

namespace {

bool parsePid(const char* text, pid_t& pid) {
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v <= 1 || v > 0x3fffffff) return false;
    pid = static_cast<pid_t>(v);
    return true;
}

// True once pid has ended (also when it never existed); false when waitMs passed first.
bool waitForExit(pid_t pid, int waitMs) {
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) {
        if (errno == ESRCH) return true;
        // No process descriptors on this kernel: look every 20 ms.
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        while (::kill(pid, 0) == 0 || errno == EPERM) {
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
    pollfd p{fd, POLLIN, 0};
    int rc;
    do {
        rc = ::poll(&p, 1, waitMs);
    } while (rc < 0 && errno == EINTR);
    ::close(fd);
    return rc > 0;
}

}  // namespace

int relaunchWaiterMain(int argc, char** argv, int waitMs) {
    pid_t pid = 0;
    if (argc < 3 || !parsePid(argv[1], pid)) {
        std::fprintf(stderr, "usage: %s <pid> <program> [arguments...]\n", argc > 0 ? argv[0] : "rv_relaunch");
        return 2;
    }
    if (!waitForExit(pid, waitMs)) {
        std::fprintf(stderr, "rv_relaunch: process %d still runs; not starting %s\n", int(pid), argv[2]);
        return 1;
    }
    ::execv(argv[2], argv + 2);
    std::perror("rv_relaunch: exec");
    return 127;
}

}  // namespace rv
