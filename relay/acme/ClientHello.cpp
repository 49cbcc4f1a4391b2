/*
 * Decodes the bodies of two ClientHello extensions with strict bounds checks. Both parsers read a
 * two-byte list length through readLength, require it to cover exactly the rest of the input, then
 * walk the entries with a cursor that never passes the end. One bad entry rejects the whole
 * extension.
 */
#include "ClientHello.h"

namespace rv::acme {

namespace {

// Big-endian length prefix of `bytes` bytes at data[at]; false past the end.
bool readLength(const unsigned char* data, size_t len, size_t& at, size_t bytes, size_t& out) {
  // The cursor is compared first so that len - at cannot wrap around; it moves only on success.
  if (at > len || len - at < bytes) return false;
  out = 0;
  for (size_t i = 0; i < bytes; ++i) out = out << 8 | data[at + i];
  at += bytes;
  return true;
}

}  // namespace

std::optional<std::string> parseServerName(const unsigned char* data, size_t len) {
  size_t at = 0, listLen = 0;
  // For "example.com" the body is 16 bytes: list length 14, type 0, name length 11, then the name.
  // After the prefix is read, at is 2 and 16 - 2 matches 14.
  if (!data || !readLength(data, len, at, 2, listLen) || listLen != len - at || listLen == 0)
    return std::nullopt;
  std::optional<std::string> host;
  while (at < len) {
    if (len - at < 1) return std::nullopt;
    unsigned char type = data[at++];
    size_t nameLen = 0;
    if (!readLength(data, len, at, 2, nameLen) || nameLen > len - at) return std::nullopt;
    if (type == 0) {
      // Only one host_name is allowed; an empty one or one holding a NUL is malformed.
      if (host || nameLen == 0) return std::nullopt;
      std::string name;
      for (size_t i = 0; i < nameLen; ++i) {
        unsigned char c = data[at + i];
        if (c == 0) return std::nullopt;
        name += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
      }
      host = std::move(name);
    }
    at += nameLen;
  }
  return host;
}

std::optional<std::vector<std::string>> parseAlpn(const unsigned char* data, size_t len) {
  size_t at = 0, listLen = 0;
  if (!data || !readLength(data, len, at, 2, listLen) || listLen != len - at || listLen == 0)
    return std::nullopt;
  std::vector<std::string> names;
  while (at < len) {
    size_t nameLen = data[at++];
    if (nameLen == 0 || nameLen > len - at) return std::nullopt;
    names.emplace_back(reinterpret_cast<const char*>(data + at), nameLen);
    at += nameLen;
  }
  return names;
}

}  // namespace rv::acme
