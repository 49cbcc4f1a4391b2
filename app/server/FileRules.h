// The rules of file exchange that need no state: names, blocked types, the download head,
// and the upload connection's frame reader.
#pragma once

#include "WsFrame.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace FileRules {

constexpr uint64_t kMaxFileBytes = 209715200;  // 200 MB
// Upload frames may be a little larger than listener frames (the page sends 48 KiB).
constexpr size_t kMaxUploadFrame = 65535;

// The last path component, control bytes dropped, ":" as "-", no leading dots or
// spaces, no trailing spaces, at most 120 bytes; "file" when nothing is left.
std::string cleanFileName(const std::string& name);
// The lowercase text after the last "."; empty without one.
std::string extOf(const std::string& name);
// Apps, installers, scripts and libraries (the Mac's kinds and Linux's).
bool blockedFile(const std::string& name);
// The 200 head of a download, with the name in both Content-Disposition forms.
std::string downloadHead(const std::string& name, uint64_t size);
// Reads one frame: 64-bit lengths are Malformed, 16-bit lengths may reach 65535.
WsRead readUploadFrame(std::string_view input, WsFrame& frame, size_t& used);

}  // namespace FileRules
