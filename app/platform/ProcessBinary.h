// The app identity of a process: the file name of its program, as the sound server's
// application.process.binary gives it for the same process.
#pragma once

#include <string>

// "" when the process is gone or cannot be looked at.
std::string processBinary(int pid);
