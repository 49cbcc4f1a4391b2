// The name under which this computer signs in, so the web service can list the devices:
// the pretty host name of /etc/machine-info, else the host name.
#pragma once

#include <string>

namespace rv {

std::string deviceName(const std::string& machineInfoPath = "/etc/machine-info");

// PRETTY_HOSTNAME from the text of a machine-info file (shell-style quoting undone); "" if none.
std::string prettyHostname(const std::string& machineInfo);

}  // namespace rv
