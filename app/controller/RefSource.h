// Where a reference app runs: its first running instance and its sound-server clients,
// looked up the way the sound capture names apps (process binary, else application name).
#pragma once

#include <string>
#include <vector>

class RefSource {
public:
    // The process ids of the app's sound-server clients, lowest first.
    static std::vector<int> soundClientPids(const std::string& identity);
    // The lowest process id whose program is the app, else its lowest sound client; 0 none.
    static int firstInstance(const std::string& identity);
};
