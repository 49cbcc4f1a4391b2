// Starting the app again after this process has ended: a small waiter program is started
// with this process's id, the program's path and its arguments (as separate arguments, never
// as shell text); it waits until the old process is gone and then executes the program.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace rv {

// The waiter's file name; it is installed beside the app's program.
constexpr const char* kRelaunchWaiter = "rv_relaunch";

// Starts `waiter` in a session of its own to run program with args once oldPid has ended.
// False when it could not be started.
bool spawnRelaunch(const std::string& waiter, pid_t oldPid, const std::string& program,
                   const std::vector<std::string>& args);

// The waiter itself: argv = waiter, old pid, program, program's arguments... Waits up to
// waitMs for the old process to end, then replaces itself with the program; returns a
// non-zero status when it cannot (bad arguments, the old process outlived the wait, exec
// failed).
int relaunchWaiterMain(int argc, char** argv, int waitMs = 60000);

}  // namespace rv
