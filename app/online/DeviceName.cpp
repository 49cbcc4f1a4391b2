/*
 * Tries the sources of a name in order: the machine-info text, the system host name, then a fixed
 * word, so the result is never empty.
 */
#include "DeviceName.h"

#include <unistd.h>

#include <climits>
#include <fstream>
#include <sstream>

namespace rv {

std::string prettyHostname(const std::string& text) {
    std::istringstream in(text);
    std::string line;
    std::string found;
    while (std::getline(in, line)) {
        const std::string key = "PRETTY_HOSTNAME=";
        if (line.rfind(key, 0) != 0) continue;
        std::string v = line.substr(key.size());
        std::string out;
        char quote = 0;
        for (std::size_t i = 0; i < v.size(); ++i) {
            char c = v[i];
            if (quote == 0 && (c == '"' || c == '\'')) { quote = c; continue; }
            if (quote != 0 && c == quote) { quote = 0; continue; }
            // Outside single quotes a backslash makes the next character literal, so \" adds a
            // quote without closing the string. A backslash at the very end is kept.
            if (c == '\\' && quote != '\'' && i + 1 < v.size()) { out += v[++i]; continue; }
            out += c;
        }
        // Later assignments overwrite earlier ones, so the last one wins, even when it is empty.
        found = out;
    }
    return found;
}

std::string deviceName(const std::string& machineInfoPath) {
    std::ifstream f(machineInfoPath, std::ios::binary);
    if (f) {
        std::stringstream ss;
        ss << f.rdbuf();
        if (std::string pretty = prettyHostname(ss.str()); !pretty.empty()) return pretty;
    }
    // The zeroed array and the withheld last byte keep the name terminated even if gethostname
    // truncates it.
    char host[HOST_NAME_MAX + 1] = {};
    if (gethostname(host, sizeof host - 1) == 0 && host[0]) return host;
    return "Linux";
}

}  // namespace rv
