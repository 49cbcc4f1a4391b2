/*
 * Finds the process ids behind an app identity, by scanning /proc and by asking the sound server
 * for the app's streams.
 */
#include "RefSource.h"

#include "DeviceSource.h"
#include "ProcessBinary.h"
#include "Pulse.h"

#include <dirent.h>

#include <algorithm>
#include <cstdlib>

std::vector<int> RefSource::soundClientPids(const std::string& identity) {
    std::vector<int> pids;
    rv::Pulse& pulse = rv::Pulse::shared();
    if (identity.empty() || !pulse.ready()) return pids;
    for (const rv::PulseSinkInput& in : pulse.sinkInputs()) {
        if (!DeviceSource::matchesApp(in.identity(), identity)) continue;
        const int pid = std::atoi(in.pid.c_str());
        // One app can own several streams, so repeated ids are dropped; an id that is not a number
        // reads as 0 and is skipped.
        if (pid > 0 && std::find(pids.begin(), pids.end(), pid) == pids.end()) pids.push_back(pid);
    }
    std::sort(pids.begin(), pids.end());
    return pids;
}

int RefSource::firstInstance(const std::string& identity) {
    if (identity.empty()) return 0;
    int first = 0;
    if (DIR* proc = ::opendir("/proc")) {
        while (dirent* e = ::readdir(proc)) {
            char* end = nullptr;
            const long pid = std::strtol(e->d_name, &end, 10);
            // Process folders have numeric names: "1234" passes, "self" does not. readdir promises
            // no numeric order, so the scan runs to the end and skips ids not below the best so
            // far.
            if (pid <= 0 || *end != '\0' || (first != 0 && pid >= first)) continue;
            if (DeviceSource::matchesApp(processBinary(int(pid)), identity)) first = int(pid);
        }
        ::closedir(proc);
    }
    if (first != 0) return first;
    const std::vector<int> pids = soundClientPids(identity);
    return pids.empty() ? 0 : pids.front();
}
