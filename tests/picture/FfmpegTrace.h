// An independent reading of H.264 parameter sets: ffmpeg's trace_headers filter prints
// every field it parses; this collects the first sequence parameter set's fields.
#pragma once

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

// Field name -> value of the first SPS in the given Annex B stream; empty when ffmpeg
// printed none.
inline std::map<std::string, long long> traceSps(const std::string& annexB)
{
    static int serial = 0;
    const std::string path = testing::TempDir() + "trace-" + std::to_string(getpid()) + "-" +
                             std::to_string(serial++) + ".h264";
    std::ofstream(path, std::ios::binary) << annexB;
    const std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel info -f h264 -i '" + path +
                            "' -c:v copy -bsf:v trace_headers -f null - 2>&1";
    std::map<std::string, long long> fields;
    FILE* pipe = popen(cmd.c_str(), "r");
    if (!pipe)
        return fields;
    bool inSps = false, done = false;
    char line[1024];
    while (fgets(line, sizeof line, pipe)) {
        std::string s(line);
        if (done || s.find("[trace_headers") == std::string::npos)
            continue;
        // "[trace_headers @ 0x...] <bit position> <name> <bits> = <value>"
        std::istringstream words(s.substr(s.find(']') + 1));
        std::string position, name, bits, equals;
        long long value = 0;
        if (words >> position >> name >> bits >> equals >> value && equals == "=" &&
            position.find_first_not_of("0123456789") == std::string::npos) {
            if (inSps)
                fields[name] = value;
        } else if (s.find("Sequence Parameter Set") != std::string::npos) {
            inSps = true;
        } else if (inSps) {
            done = true;  // the next section begins
        }
    }
    pclose(pipe);
    std::remove(path.c_str());
    return fields;
}

inline std::string annexB(const std::string& unit)
{
    return std::string("\0\0\0\1", 4) + unit;
}
