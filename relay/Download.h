// Names served below "/download/": the check and the answer's header.
#pragma once
#include <string>
#include <string_view>

namespace rv {

// A decoded download name is served only when it is a plain file name: not empty, no
// "/" or "\", not beginning with ".", and free of control characters and quotes, so it
// can neither leave the download folder nor break the Content-Disposition header.
bool downloadNameAllowed(std::string_view name);

// "attachment; filename=\"<name>\"" for an allowed name.
std::string contentDisposition(std::string_view name);

// Content type by file extension for the few kinds the download folder holds.
std::string contentTypeFor(std::string_view name);

}  // namespace rv
