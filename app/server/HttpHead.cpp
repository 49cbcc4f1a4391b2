/*
 * Cuts an HTTP request apart by searching its text, without building a parsed structure. A caller
 * first has read find where the head ends, then takes the target from the request line and passes
 * that to path, queryValue or hasParam. Missing parts come back as empty strings, so absent and
 * empty values look the same.
 */
#include "HttpHead.h"

#include <cstdint>

namespace {

bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

HttpHead::Read HttpHead::read(std::string_view input, size_t& length) {
  size_t end = input.find("\r\n\r\n");
  // The limit includes the blank line, so a head of exactly 8192 bytes still passes. `length` is
  // written only in this case.
  if (end != std::string_view::npos && end + 4 <= kMaxHead) {
    length = end + 4;
    return Read::Head;
  }
  // Without an end in sight, 8192 bytes still ask for more and 8193 are too many.
  if (end != std::string_view::npos || input.size() > kMaxHead) return Read::TooLong;
  return Read::NeedMore;
}

// "GET /a?x=1 HTTP/1.1" gives "/a?x=1". Without a second space the result is empty.
std::string HttpHead::target(std::string_view request) {
  size_t line = request.find('\n');
  std::string_view first = request.substr(0, line);
  size_t a = first.find(' ');
  if (a == std::string_view::npos) return {};
  size_t b = first.find(' ', a + 1);
  if (b == std::string_view::npos) return {};
  return std::string(first.substr(a + 1, b - a - 1));
}

std::string HttpHead::path(std::string_view target) {
  return std::string(target.substr(0, target.find('?')));
}

std::string HttpHead::header(std::string_view request, std::string_view lowerName) {
  // Each round starts at the newline before a line; a request without one has no headers and skips
  // the loop.
  size_t pos = request.find('\n');  // the request line is never a header
  while (pos != std::string_view::npos && pos + 1 < request.size()) {
    size_t start = pos + 1;
    size_t end = request.find('\n', start);
    std::string_view line =
        request.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    size_t colon = line.find(':');
    if (colon != std::string_view::npos && equalsNoCase(line.substr(0, colon), lowerName)) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\r')) value.remove_suffix(1);
      return std::string(value);
    }
    pos = end;
  }
  return {};
}

std::string HttpHead::queryValue(std::string_view target, std::string_view name) {
  std::string key = std::string(name) + "=";
  size_t pos = 0;
  while ((pos = target.find(key, pos)) != std::string_view::npos) {
    // Only a match at the start of a parameter counts. For "id" in "?myid=5&id=7", the first hit
    // follows a "y" and is passed over, and the second gives "7".
    if (pos == 0 || target[pos - 1] == '?' || target[pos - 1] == '&') {
      size_t i = pos + key.size();
      size_t j = i;
      while (j < target.size() && j - i < 128 && isAlnum(target[j])) ++j;
      return std::string(target.substr(i, j - i));
    }
    ++pos;
  }
  return {};
}

bool HttpHead::hasParam(std::string_view target, std::string_view key, std::string_view value) {
  // The separator in front keeps a longer key from matching: "?tab=1" does not count as key "b".
  std::string pair = std::string(key) + "=" + std::string(value);
  return target.find("?" + pair) != std::string_view::npos ||
         target.find("&" + pair) != std::string_view::npos;
}

std::string HttpHead::base64(const unsigned char* bytes, size_t length) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Each started group of three bytes takes four characters, so 20 bytes give 28.
  out.reserve((length + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= length; i += 3) {
    // Three bytes form 24 bits, read as four 6-bit indexes: "Man" becomes "TWFu".
    uint32_t n = (uint32_t(bytes[i]) << 16) | (uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // One leftover byte fills two characters, its missing bits being zero, and "==" completes the
  // group: "M" becomes "TQ==". Two leftover bytes fill three: "Ma" becomes "TWE=".
  if (length - i == 1) {
    uint32_t n = uint32_t(bytes[i]) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (length - i == 2) {
    uint32_t n = (uint32_t(bytes[i]) << 16) | (uint32_t(bytes[i + 1]) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}
