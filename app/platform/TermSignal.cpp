/*
 * Joins a signal handler to the main loop through a flag and a pipe: the flag holds the answer,
 * and the pipe's byte only wakes whoever polls readFd(). After a wake-up, take() resets both.
 */
#include "TermSignal.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace rv {
namespace {

int g_pipe[2] = {-1, -1};
volatile sig_atomic_t g_pending = 0;

void onSignal(int) {
    // The write may change errno under the code that was interrupted.
    const int saved = errno;
    g_pending = 1;
    const char byte = 1;
    // A full pipe already holds a wake-up; nothing is lost by dropping this one.
    [[maybe_unused]] ssize_t n = ::write(g_pipe[1], &byte, 1);
    errno = saved;
}

}  // namespace

bool TermSignal::install() {
    if (g_pipe[0] >= 0) return true;
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    return ::sigaction(SIGTERM, &sa, nullptr) == 0 && ::sigaction(SIGINT, &sa, nullptr) == 0;
}

int TermSignal::readFd() { return g_pipe[0]; }

bool TermSignal::take() {
    char buf[64];
    // The pipe is emptied before the flag is read. The other way round, a signal in between would
    // lose its byte and leave the flag set with no wake-up.
    while (g_pipe[0] >= 0 && ::read(g_pipe[0], buf, sizeof buf) > 0) {
    }
    const bool was = g_pending != 0;
    g_pending = 0;
    return was;
}

bool TermSignal::pending() { return g_pending != 0; }

}  // namespace rv
