// The accounts service stand-in (tools/accounts/accounts.mjs) as a child process, driven by
// its line commands; and a helper that drains the main queue until something holds.
#pragma once

#include "Dispatch.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>

extern char** environ;

namespace rvtest {

// The child takes one command per line on its stdin and answers with one line on its stdout.
// Construction returns only after its first line has given the address, so url can be used at
// once.
class StandIn {
public:
    StandIn() {
        int in[2], out[2];
        // Close-on-exec keeps the child from inheriting the raw pipe ends; the copies made on 0
        // and 1 lose the flag and stay open. If the child held the write end of its own stdin,
        // closing toChild_ would never give it an end of input.
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        const char* argv[] = {RV_NODE, RV_ACCOUNTS_SCRIPT, nullptr};
        if (posix_spawn(&pid_, RV_NODE, &fa, nullptr, const_cast<char**>(argv), environ) != 0)
            throw std::runtime_error("spawn node");
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        toChild_ = in[1];
        fromChild_ = out[0];
        const std::string first = readLine();
        if (first.rfind("listening ", 0) != 0) throw std::runtime_error("stand-in: " + first);
        // "listening " is ten characters long, so the rest of the line is the address.
        url = first.substr(10);
    }
    ~StandIn() {
        if (toChild_ >= 0) ::close(toChild_);  // end of stdin: the stand-in closes and exits
        // Up to 2 s for that exit, then it is killed.
        const int exited = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
        // A pidfd becomes readable when its process ends, so poll can wait for the exit with a
        // time limit, which waitpid cannot do.
        if (exited >= 0) {
            pollfd p{exited, POLLIN, 0};
            while (::poll(&p, 1, 2000) < 0 && errno == EINTR) {
            }
            ::close(exited);
        }
        // The first waitpid collects a child that has already ended. Otherwise it is killed and
        // waited for, so no zombie stays behind.
        if (waitpid(pid_, nullptr, WNOHANG) != pid_) { kill(pid_, SIGKILL); waitpid(pid_, nullptr, 0); }
        ::close(fromChild_);
    }

    // One command; its "ok" (or the error text) is returned.
    std::string command(const std::string& line) {
        const std::string l = line + "\n";
        if (::write(toChild_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) return "write failed";
        return readLine();
    }
    nlohmann::json calls() {
        const std::string line = command("calls");
        // An error text such as "timeout" lacks the prefix and gives an empty list instead of a
        // parse error.
        if (line.rfind("calls ", 0) != 0) return nlohmann::json::array();
        return nlohmann::json::parse(line.substr(6));
    }
    // The requests received for one action, in order.
    std::vector<nlohmann::json> callsOf(const std::string& action) {
        std::vector<nlohmann::json> out;
        for (auto& c : calls())
            if (c["form"].value("action", "") == action) out.push_back(c);
        return out;
    }
    static std::string unhex(const std::string& h) {
        std::string out;
        // Two hex digits make one byte, so "4a6f" gives "Jo". An odd last digit is dropped.
        for (std::size_t i = 0; i + 1 < h.size(); i += 2) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
        return out;
    }

    std::string url;

private:
    // Returns one line without its newline and keeps what came after it in buf_ for the next call.
    // The 10 s cover the whole line, however many reads it takes. Failures come back as the texts
    // "timeout" and "eof", which callers tell apart by the prefix they expect.
    std::string readLine() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (true) {
            if (auto nl = buf_.find('\n'); nl != std::string::npos) {
                std::string line = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return "timeout";
            pollfd p{fromChild_, POLLIN, 0};
            // A timeout or an interrupted poll goes round again, where the time left is worked out
            // anew.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char tmp[65536];
            ssize_t n = ::read(fromChild_, tmp, sizeof tmp);
            if (n <= 0) return "eof";
            buf_.append(tmp, static_cast<std::size_t>(n));
        }
    }

    pid_t pid_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
    std::string buf_;
};

// Runs the main queue until pred holds or 10 s have passed; returns pred().
inline bool runUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto& q = rv::MainQueue::main();
    // The condition is tested before the deadline, so one that already holds succeeds even with a
    // limit of zero. The queue runs in 10 ms slices so that the condition is looked at again soon.
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        q.runFor(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace rvtest
