/*
 * Resolves a pid to a bare program name through /proc, first from the exe link and, when that
 * cannot be read, from comm.
 */
#include "ProcessBinary.h"

#include <unistd.h>

#include <fstream>

std::string processBinary(int pid)
{
    if (pid <= 0)
        return {};
    const std::string dir = "/proc/" + std::to_string(pid);
    char target[4096];
    const ssize_t n = ::readlink((dir + "/exe").c_str(), target, sizeof target - 1);
    if (n > 0) {
        // readlink writes no terminator, so the length comes from n.
        std::string path(target, size_t(n));
        const std::string deleted = " (deleted)";  // the program was replaced while running
        // "/usr/bin/app (deleted)" is cut to "/usr/bin/app" here and to "app" below.
        if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
            path.resize(path.size() - deleted.size());
        const size_t slash = path.rfind('/');
        return slash == std::string::npos ? path : path.substr(slash + 1);
    }
    // Another user's process: its short name is still readable.
    std::ifstream comm(dir + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}
