// Child processes of the app (the relay agent, the tunnel tool, the network-quality tool):
// started with pipes for their output, bound to our life by the parent-death signal so an
// orphan never keeps a studio online, and signalled only through their process handle
// (pidfd), never through a process id that may have been reused. Qt-free.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rv {

struct ChildSpec {
    std::string path;                                          // the executable, absolute
    std::vector<std::string> args;                             // without argv[0]
    std::vector<std::pair<std::string, std::string>> addEnv;   // set over the app's own environment
    bool pipeStdout = false;                                   // else the null device
    bool pipeStderr = true;                                    // else the null device
    std::size_t stdoutLimit = 1 << 20;                         // bytes of standard output kept
};

struct ChildExit {
    bool signaled = false;  // ended by a signal
    int code = 0;           // exit status, or the signal number
};

struct ChildCallbacks {
    // Each chunk of standard error as it comes, on the child's reader thread; nothing of it
    // is kept here.
    std::function<void(std::string_view chunk)> onStderr;
    // Once, on the reader thread, after the child was reaped: how it ended, and its standard
    // output (at most stdoutLimit bytes; the rest was read and dropped).
    std::function<void(ChildExit, std::string stdoutText)> onExit;
};

class ChildProcess {
public:
    // Starts the child from the calling thread. The parent-death signal follows the thread
    // that forked, so children are started from the main thread. nullptr when it could not
    // be started (error says why).
    static std::shared_ptr<ChildProcess> start(const ChildSpec& spec, ChildCallbacks callbacks,
                                               std::string* error = nullptr);
    ~ChildProcess();  // kills a child still running and waits for its reader
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    void terminate();      // SIGTERM through the handle
    void kill();           // SIGKILL through the handle
    bool running() const;  // not yet reaped
    int pid() const { return pid_; }
    // Waits at most ms for the end; true when it has ended.
    bool waitFor(int ms) const;

private:
    ChildProcess() = default;
    void readLoop(int outFd, int errFd, ChildCallbacks callbacks, std::size_t limit);
    void signal(int sig);

    struct State;
    std::shared_ptr<State> state_;
    int pid_ = 0;
    int pidfd_ = -1;
};

}  // namespace rv
