// Text helpers for the messages the server exchanges: it writes JSON by concatenation
// and reads the page's flat objects with its own scanner. Pure functions, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The text as a JSON string body: quotes and backslashes escaped, newlines as \n, other
// control bytes as spaces.
std::string jsonEscape(const std::string& text);
// Valid UTF-8: every byte that starts no valid sequence becomes U+FFFD.
std::string utf8Clean(const std::string& text);
// At most limit bytes, cut before a character that does not fit whole.
std::string utf8Clip(const std::string& text, size_t limit);
void appendUtf8(std::string& out, uint32_t codePoint);

// The string value of a top-level key of a flat JSON object; false when the text is no
// object, the key is missing or its value is no string.
bool jsonString(const std::string& json, const std::string& key, std::string& out);
// The first unsigned integer after "key": anywhere in the text.
bool jsonNumber(const std::string& json, const std::string& key, uint64_t& out);
// Reads a string body from pos (just after its opening quote) to the closing quote.
bool jsonReadString(const std::string& json, size_t& pos, std::string& out);
bool isType(const std::string& json, const std::string& name);
bool jsonText(const std::string& json, std::string& out);
