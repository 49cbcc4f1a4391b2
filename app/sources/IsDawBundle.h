// Whether an app identity belongs to a DAW: the A/B control never pauses or plays one,
// and the screen share picks its window. Identities are macOS bundle identifiers or, on
// Linux, process names (the identity of sound apps and windows here).
#pragma once

#include <string>

bool IsDawBundle(const std::string& identity);
