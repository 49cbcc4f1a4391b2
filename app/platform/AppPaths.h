// Where the app keeps its files on Linux: the support folder (language file, forward.json,
// the resume-share marker, account files), the settings file, the outbox, the folders for
// received files and the bundle's resource folder. Qt-free so any layer may ask.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace rv {

// The environment the paths are computed from; tests pass their own.
struct PathEnv {
    std::string home;             // $HOME
    std::string xdgDataHome;      // $XDG_DATA_HOME
    std::string xdgConfigHome;    // $XDG_CONFIG_HOME
    std::string xdgCacheHome;     // $XDG_CACHE_HOME
    std::string tmpDir;           // $TMPDIR, else /tmp
    std::string portOffset;       // $RUVOSTREAM_PORT_OFFSET; set (even empty) marks a test instance
    bool testInstance = false;
    std::string downloadDir;      // XDG user dir DOWNLOAD (from user-dirs.dirs), else ~/Downloads
    std::string musicDir;         // XDG user dir MUSIC, else ~/Music
    std::string programPath;      // /proc/self/exe

    // Reads the process's environment and the XDG user-dirs file.
    static PathEnv fromProcess();
};

class AppPaths {
public:
    explicit AppPaths(PathEnv env);

    // The process's paths, computed once from the process environment.
    static const AppPaths& process();

    bool testInstance() const { return env_.testInstance; }

    // $XDG_DATA_HOME/RuvoStream (default ~/.local/share/RuvoStream). A test instance uses a
    // folder of its own under the temporary folder, keyed by user and port offset, so it never
    // reads or writes the producer's real files.
    std::filesystem::path supportDir() const;
    // $XDG_CONFIG_HOME/RuvoStream/settings.json (test instance: inside its support folder).
    std::filesystem::path settingsFile() const;
    std::filesystem::path languageFile() const { return supportDir() / "language"; }
    // $XDG_CACHE_HOME/RuvoStream/outbox (test instance: inside its support folder).
    std::filesystem::path outboxDir() const;
    // The user's Downloads and Music folders, each + "/RuvoStream".
    std::vector<std::filesystem::path> receiveDirs() const;
    // The folder beside the program that holds rvrelay, the bundled forward.json and any
    // packaged tunnel tool: <program dir>/../share/RuvoStream when it exists, else the program's
    // own folder. Never PATH or the working folder.
    std::filesystem::path resourceDir() const;

    // Makes a folder and its missing parents, each new one 0700. False when it cannot.
    static bool makePrivateDir(const std::filesystem::path& dir);

private:
    PathEnv env_;
};

}  // namespace rv
