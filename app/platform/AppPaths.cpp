/*
 * Computes the app's folders from a snapshot of environment values. PathEnv::fromProcess() gathers
 * the variables, the user-dirs entries and the program's path; the AppPaths constructor then fills
 * empty temporary, download and music folders with defaults. The getters join strings from that
 * snapshot, and only resourceDir() also looks at the disk. A test instance moves the support,
 * settings and outbox paths under the temporary folder, while the receive and resource folders
 * stay the same.
 */
#include "AppPaths.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace rv {

namespace {

// An unset variable and an empty one both come back as "", so a caller that must tell them apart
// has to ask getenv itself.
std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// One entry of ~/.config/user-dirs.dirs: XDG_DOWNLOAD_DIR="$HOME/Downloads".
std::string userDir(const std::string& configHome, const std::string& home, const std::string& key) {
    // A missing file is no error: the first getline fails and the result is "".
    std::ifstream in(std::filesystem::path(configHome) / "user-dirs.dirs");
    std::string line;
    const std::string prefix = "XDG_" + key + "_DIR=";
    while (std::getline(in, line)) {
        if (line.rfind(prefix, 0) != 0) continue;
        std::string v = line.substr(prefix.size());
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        // With home /home/u, the value "$HOME/Stuff" loses its quotes, then its first five
        // characters, and becomes /home/u/Stuff.
        if (v.rfind("$HOME", 0) == 0) v = home + v.substr(5);
        // A relative or empty value is passed over and the search goes on, so the first absolute
        // entry wins.
        if (!v.empty() && v[0] == '/') return v;
    }
    return "";
}

}  // namespace

PathEnv PathEnv::fromProcess() {
    PathEnv e;
    e.home = env("HOME");
    e.xdgDataHome = env("XDG_DATA_HOME");
    e.xdgConfigHome = env("XDG_CONFIG_HOME");
    e.xdgCacheHome = env("XDG_CACHE_HOME");
    e.tmpDir = env("TMPDIR");
    e.testInstance = std::getenv("RUVOSTREAM_PORT_OFFSET") != nullptr;
    e.portOffset = env("RUVOSTREAM_PORT_OFFSET");
    // The user-dirs file lies in the config folder, so this needs xdgConfigHome and home to be
    // read first.
    const std::string config = e.xdgConfigHome.empty() ? e.home + "/.config" : e.xdgConfigHome;
    e.downloadDir = userDir(config, e.home, "DOWNLOAD");
    e.musicDir = userDir(config, e.home, "MUSIC");
    // With an error code read_symlink does not throw; on failure programPath stays empty.
    std::error_code ec;
    e.programPath = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    return e;
}

AppPaths::AppPaths(PathEnv env) : env_(std::move(env)) {
    if (env_.tmpDir.empty()) env_.tmpDir = "/tmp";
    if (env_.downloadDir.empty()) env_.downloadDir = env_.home + "/Downloads";
    if (env_.musicDir.empty()) env_.musicDir = env_.home + "/Music";
}

const AppPaths& AppPaths::process() {
    static const AppPaths paths(PathEnv::fromProcess());
    return paths;
}

std::filesystem::path AppPaths::supportDir() const {
    if (env_.testInstance) {
        std::string offset;
        // Keeping digits and minus signs stops the value from adding path separators: "../7" gives
        // "7", and "abc" gives "", which becomes "0" below.
        for (char c : env_.portOffset)
            if ((c >= '0' && c <= '9') || c == '-') offset += c;
        return std::filesystem::path(env_.tmpDir) /
               ("RuvoStream-test-" + std::to_string(getuid()) + "-" + (offset.empty() ? "0" : offset));
    }
    const std::string base = env_.xdgDataHome.empty() ? env_.home + "/.local/share" : env_.xdgDataHome;
    return std::filesystem::path(base) / "RuvoStream";
}

std::filesystem::path AppPaths::settingsFile() const {
    if (env_.testInstance) return supportDir() / "settings.json";
    const std::string base = env_.xdgConfigHome.empty() ? env_.home + "/.config" : env_.xdgConfigHome;
    return std::filesystem::path(base) / "RuvoStream" / "settings.json";
}

std::filesystem::path AppPaths::outboxDir() const {
    if (env_.testInstance) return supportDir() / "outbox";
    const std::string base = env_.xdgCacheHome.empty() ? env_.home + "/.cache" : env_.xdgCacheHome;
    return std::filesystem::path(base) / "RuvoStream" / "outbox";
}

std::vector<std::filesystem::path> AppPaths::receiveDirs() const {
    return {std::filesystem::path(env_.downloadDir) / "RuvoStream",
            std::filesystem::path(env_.musicDir) / "RuvoStream"};
}

std::filesystem::path AppPaths::resourceDir() const {
    std::filesystem::path program(env_.programPath);
    std::filesystem::path dir = program.parent_path();
    std::error_code ec;
    // For /opt/rv/bin/app this is /opt/rv/share/RuvoStream.
    std::filesystem::path share = dir.parent_path() / "share" / "RuvoStream";
    if (std::filesystem::is_directory(share, ec)) return share;
    return dir;
}

// Recurses upwards until it meets a folder that exists, then creates the missing ones on the way
// back. Folders that already exist keep their mode.
bool AppPaths::makePrivateDir(const std::filesystem::path& dir) {
    if (dir.empty()) return false;
    std::error_code ec;
    if (std::filesystem::is_directory(dir, ec)) return true;
    if (dir.has_parent_path() && dir.parent_path() != dir && !makePrivateDir(dir.parent_path())) return false;
    // EEXIST is accepted because another process may have made the folder since the check above;
    // the last check still refuses a plain file of that name.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
    return std::filesystem::is_directory(dir, ec);
}

}  // namespace rv
