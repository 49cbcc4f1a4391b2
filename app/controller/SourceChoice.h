// Choosing the A source: the "Stream From" rows, the source's display title, the split of
// a device choice into its device and first channel, and the two caches the server's loop
// reads.
#pragma once

#include "MenuRow.h"
#include "SourceCatalog.h"

#include <QString>

#include <cstdint>
#include <string>
#include <vector>

// A device choice "<uid>[\t<first channel>]": split at the last TAB; a channel below 1 is 1.
struct DeviceChoice {
    std::string uid;
    int channel = 1;
};
DeviceChoice splitDeviceChoice(const std::string& source);

// The "Stream From" submenu for the running source string and first channel.
std::vector<MenuRow> sourceRows(const SourceSnapshot& catalog, const std::string& current, int channel, bool hearLocally);

// "Plugin", the app's or device's name (with " n–n+1" for a device of more than 2 channels),
// else "Audio Device".
QString sourceTitle(const SourceSnapshot& catalog, const std::string& current, int channel);

// The title every call, the reference list on the first call and every 50th after it.
class StreamCacheFeed {
public:
    // Returns whether the reference list is due on this call (and counts the call).
    bool refsDue() { return _calls++ % 50 == 0; }

private:
    uint64_t _calls = 0;
};
