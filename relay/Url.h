// URL and path text helpers of the relay: pure string work, table-tested and fuzzed.
#pragma once
#include <string>
#include <string_view>

namespace rv {

struct Url {
  std::string scheme;    // lower case
  std::string host;      // host[:port] as written (IPv6 in brackets)
  std::string hostname;  // host without port or brackets
  std::string port;      // empty when none
  std::string path;      // as written (still encoded)
  std::string rawQuery;  // after "?", without the fragment
};

// Parses an absolute or relative URL; false on characters no URL may hold (controls,
// blanks) or a malformed authority. A URL without "//" has an empty host.
bool parseUrl(std::string_view text, Url& out);

// Percent-decodes a path; false on a malformed escape.
bool percentDecode(std::string_view in, std::string& out);

// Encodes a decoded path for a request line: anything outside the path characters,
// CR and LF included, becomes %XX.
std::string escapePath(std::string_view decoded);

// Removes "." and ".." segments of an absolute path without climbing above "/"; a
// trailing slash stays.
std::string removeDotSegments(std::string_view path);

// Form and query value encoding (blank as "+").
std::string queryEscape(std::string_view value);

// The first value of `key` in a raw query, decoded; empty when absent.
std::string queryValue(std::string_view rawQuery, std::string_view key);

}  // namespace rv
