// Pieces of the listener WebSocket protocol that need no server state: the reaction
// tables, name cleaning, the camera picture check and the peer camera frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ListenerMessages {

constexpr size_t kReactions = 6;
// The accepted reaction emoji, and the chat text recorded for each.
extern const char* const kReact[kReactions];
extern const char* const kSay[kReactions];
// Index into kReact, or -1 when `e` is not exactly one of them.
int reactionIndex(const std::string& e);

// A listener name as it enters: valid UTF-8, control bytes blanked, at most 24 bytes
// on a character boundary; trailing spaces removed unless `keepTrailing`.
std::string cleanName(const std::string& name, bool keepTrailing);

// Camera pictures larger than this on either side are refused before anything decodes
// them, so a forged header cannot make the studio's decoders allocate gigabytes.
constexpr uint32_t kMaxCameraSide = 4096;
// Reads the picture size from a JPEG's first frame header; false when there is none
// before the scan data or the bytes end first.
bool jpegSize(const std::string& jpeg, size_t from, uint32_t& width, uint32_t& height);

// "PCAM", the owner's listener number, the name cut to 60 bytes, then the JPEG (none
// when the camera went off).
std::string peerCameraFrame(int32_t id, const std::string& name, const std::string& jpeg);

// True when `text` is exactly one well-formed JSON object (RFC 8259, nesting at most
// 32 deep), with optional white space around it.
bool wellFormedObject(const std::string& text);

}  // namespace ListenerMessages
