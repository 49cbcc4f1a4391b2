// The forwarding settings of forward.json, read once at launch: the user's file in the
// support folder, else (when that gives no data, or the bundled copy is asked for) the copy
// beside the program. Qt-free.
#pragma once

#include <optional>
#include <string>

struct ForwardSettings {
    std::string endpoint;
    std::string secret;
    std::string publicLink;
};

// user / bundled: the two files' bytes ("" when missing or unreadable). A user file with data
// that is not a JSON object with text values under "endpoint", "secret" and "public" gives
// none; it is not replaced by the bundled copy.
std::optional<ForwardSettings> chooseForward(const std::string& user, const std::string& bundled, bool bundledOnly);
