/*
 * Starts a child with fork and execve and follows it on a reader thread until it is reaped.
 * start() prepares the arguments, environment and pipes, forks, and learns through a report pipe
 * whether execve worked. readLoop() then polls the output pipes and the process handle, reaps the
 * child, sets the shared ended flag and calls onExit. The other methods look at that flag under
 * the state's mutex, and the destructor kills the child and normally joins the reader.
 */
#include "ChildProcess.h"

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace rv {

struct ChildProcess::State {
    std::mutex m;
    std::condition_variable cv;
    bool ended = false;
    std::thread reader;
};

namespace {

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

std::shared_ptr<ChildProcess> ChildProcess::start(const ChildSpec& spec, ChildCallbacks callbacks, std::string* error) {
    auto fail = [&](const std::string& why) -> std::shared_ptr<ChildProcess> {
        if (error) *error = why;
        return nullptr;
    };
    if (spec.path.empty() || spec.path[0] != '/') return fail("not an absolute path");
    if (::access(spec.path.c_str(), X_OK) != 0) return fail(std::strerror(errno));

    // Everything the child needs is built before the fork: after it only async-signal-safe
    // calls are made.
    std::vector<std::string> argStore{spec.path};
    argStore.insert(argStore.end(), spec.args.begin(), spec.args.end());
    std::vector<char*> argv;
    // The pointers lead into argStore's strings, so argStore must be complete before this loop and
    // unchanged until execve. The same holds for envStore below.
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> envStore;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        bool replaced = false;
        // The name must be followed directly by '=': adding PATH replaces "PATH=/bin" but leaves
        // "PATHS=x" alone.
        for (auto& [k, v] : spec.addEnv)
            if (entry.size() > k.size() && entry.substr(0, k.size()) == k && entry[k.size()] == '=') replaced = true;
        if (!replaced) envStore.emplace_back(entry);
    }
    for (auto& [k, v] : spec.addEnv) envStore.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);

    // -1 marks an end that is not open, which closeFd() skips, so closeAll() works after any
    // partial failure.
    int out[2] = {-1, -1}, err[2] = {-1, -1}, report[2] = {-1, -1};
    auto closeAll = [&] {
        for (int* p : {out, err, report}) {
            closeFd(p[0]);
            closeFd(p[1]);
        }
    };
    // Close-on-exec matters most for the report pipe: a successful execve closes the child's write
    // end, and the parent reads end of file.
    if ((spec.pipeStdout && ::pipe2(out, O_CLOEXEC) != 0) || (spec.pipeStderr && ::pipe2(err, O_CLOEXEC) != 0) ||
        ::pipe2(report, O_CLOEXEC) != 0) {
        std::string why = std::strerror(errno);
        closeAll();
        return fail(why);
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        std::string why = std::strerror(errno);
        closeAll();
        return fail(why);
    }
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);  // the parent died before the signal was armed
        int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);  // dup2 gives the copies without the flag
        ::dup2(null, 0);
        ::dup2(spec.pipeStdout ? out[1] : null, 1);
        ::dup2(spec.pipeStderr ? err[1] : null, 2);
        // Signals the app blocks or ignores are not the child's business.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // A signal that is ignored stays ignored across execve, so these are set back to their
        // defaults by hand.
        for (int s : {SIGPIPE, SIGTERM, SIGINT, SIGHUP}) ::signal(s, SIG_DFL);
        ::execve(argv[0], argv.data(), envp.data());
        // errno is copied before write can change it.
        int e = errno;
        (void)!::write(report[1], &e, sizeof e);
        ::_exit(127);
    }
    // The parent has to drop its own write ends, or the read below would never see end of file
    // after a successful execve.
    closeFd(out[1]);
    closeFd(err[1]);
    closeFd(report[1]);
    int childErr = 0;
    ssize_t n;
    // Blocks until the child has either replaced itself, which reads as 0 bytes, or sent the errno
    // of a failed execve.
    do n = ::read(report[0], &childErr, sizeof childErr);
    while (n < 0 && errno == EINTR);
    closeFd(report[0]);
    // The child that failed is reaped here, since no reader thread exists yet to do it.
    if (n == sizeof childErr) {
        ::waitpid(pid, nullptr, 0);
        closeFd(out[0]);
        closeFd(err[0]);
        return fail(std::strerror(childErr));
    }

    std::shared_ptr<ChildProcess> child(new ChildProcess());
    child->pid_ = pid;
    child->pidfd_ = pidfdOpen(pid);  // the child is ours and not yet reaped: the id is still its own
    child->state_ = std::make_shared<State>();
    // The thread holds a plain pointer, so it does not keep the object alive. pid_, pidfd_ and
    // state_ are set before it starts because readLoop() uses them.
    child->state_->reader = std::thread([c = child.get(), o = out[0], e = err[0], cb = std::move(callbacks),
                                         limit = spec.stdoutLimit]() mutable { c->readLoop(o, e, std::move(cb), limit); });
    return child;
}

void ChildProcess::readLoop(int outFd, int errFd, ChildCallbacks cb, std::size_t limit) {
    std::string stdoutText;
    char buf[16384];
    bool exited = false;
    // Reads what a pipe holds now; false at its end.
    auto drain = [&](int& fd, bool isErr, bool block) {
        while (fd >= 0) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) return;
            if (n <= 0) {
                closeFd(fd);
                return;
            }
            if (isErr) {
                if (cb.onStderr) cb.onStderr(std::string_view(buf, static_cast<std::size_t>(n)));
            } else if (stdoutText.size() < limit) {
                // Output past the limit is still read, so the child does not block on a full pipe.
                // With a limit of 10 and 8 bytes kept, a chunk of 5 adds min(5, 2) = 2 bytes.
                stdoutText.append(buf, std::min(static_cast<std::size_t>(n), limit - stdoutText.size()));
            }
            // With block set, one chunk is read per poll round, so a busy pipe cannot keep the
            // other pipe or the child's exit waiting.
            if (block) return;
        }
    };
    // Non-blocking reads let the final drain stop at EAGAIN when another process still holds the
    // write end.
    for (int* fd : {&outFd, &errFd})
        if (*fd >= 0) ::fcntl(*fd, F_SETFL, ::fcntl(*fd, F_GETFL) | O_NONBLOCK);
    // The child's exit ends this loop, not the end of its pipes; a pipe that has closed is -1 and
    // drops out of the poll set.
    while (!exited) {
        pollfd fds[3];
        int n = 0;
        int outAt = -1, errAt = -1, pidAt = -1;
        if (outFd >= 0) fds[outAt = n++] = {outFd, POLLIN, 0};
        if (errFd >= 0) fds[errAt = n++] = {errFd, POLLIN, 0};
        if (pidfd_ >= 0) fds[pidAt = n++] = {pidfd_, POLLIN, 0};
        // The handle becomes readable when the child exits, so the wait can be endless; without
        // one it wakes every 100 ms to ask. After EINTR the revents are still 0 and the loop
        // simply goes round again.
        int r = ::poll(fds, static_cast<nfds_t>(n), pidfd_ >= 0 ? -1 : 100);
        if (r < 0 && errno != EINTR) break;
        if (outAt >= 0 && fds[outAt].revents) drain(outFd, false, true);
        if (errAt >= 0 && fds[errAt].revents) drain(errFd, true, true);
        if (pidAt >= 0 && fds[pidAt].revents) exited = true;
        if (pidfd_ < 0) {  // no handle (old kernel): poll the child's state
            siginfo_t info{};
            // WNOWAIT leaves the child unreaped, so waitpid below can still collect its status.
            // si_pid stays 0 while the child runs.
            if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0)
                exited = true;
        }
    }
    // The child has ended: what its pipes still hold is read; a grandchild that kept them
    // open does not hold us.
    drain(outFd, false, false);
    drain(errFd, true, false);
    closeFd(outFd);
    closeFd(errFd);
    int status = 0;
    pid_t got;
    do got = ::waitpid(pid_, &status, 0);
    while (got < 0 && errno == EINTR);
    ChildExit how;
    if (got == pid_ && WIFSIGNALED(status)) {
        how.signaled = true;
        how.code = WTERMSIG(status);
    } else if (got == pid_ && WIFEXITED(status)) {
        how.code = WEXITSTATUS(status);
    } else {
        // No status could be collected; this is reported as signaled with code 0.
        how.signaled = true;
    }
    {
        // Setting the flag under the mutex keeps waitFor() from missing the notification between
        // its check and its sleep.
        std::lock_guard lock(state_->m);
        state_->ended = true;
    }
    state_->cv.notify_all();
    // Called without the mutex, so the callback may use running() or waitFor(). A thread in
    // waitFor() can return before this has run.
    if (cb.onExit) cb.onExit(how, std::move(stdoutText));
}

void ChildProcess::signal(int sig) {
    {
        std::lock_guard lock(state_->m);
        if (state_->ended) return;
        // Still unreaped, so the handle and the id both name our child.
        if (pidfd_ >= 0) {
            ::syscall(SYS_pidfd_send_signal, pidfd_, sig, nullptr, 0);
            return;
        }
        ::kill(pid_, sig);
    }
}

void ChildProcess::terminate() { signal(SIGTERM); }
void ChildProcess::kill() { signal(SIGKILL); }

bool ChildProcess::running() const {
    std::lock_guard lock(state_->m);
    return !state_->ended;
}

bool ChildProcess::waitFor(int ms) const {
    std::unique_lock lock(state_->m);
    return state_->cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return state_->ended; });
}

ChildProcess::~ChildProcess() {
    kill();
    if (state_->reader.joinable()) {
        // When onExit drops the last reference, the destructor runs on the reader itself, where a
        // join would deadlock. readLoop() touches no member after that call, so detaching is
        // enough.
        if (state_->reader.get_id() == std::this_thread::get_id())
            state_->reader.detach();
        else
            state_->reader.join();
    }
    // Closed last because a reader that is joined polls this handle until it ends.
    closeFd(pidfd_);
}

}  // namespace rv
