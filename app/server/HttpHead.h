// The request head of the listener port's HTTP/1.1 requests, read from a byte buffer
// without I/O, and the small helpers that pick it apart.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

struct HttpHead {
  static constexpr size_t kMaxHead = 8192;

  enum class Read { NeedMore, TooLong, Head };
  // Looks for a whole head ("\r\n\r\n" included) at the front of `input`. On Head,
  // `length` is its size. A head that does not end within kMaxHead bytes is TooLong.
  static Read read(std::string_view input, size_t& length);

  // The text between the first and the second space of the request line.
  static std::string target(std::string_view request);
  // The target without its query (from the first "?").
  static std::string path(std::string_view target);
  // Value of the first header whose name equals `lowerName` regardless of case; leading
  // spaces and trailing spaces and carriage returns removed; "" when absent.
  static std::string header(std::string_view request, std::string_view lowerName);
  // The run of ASCII letters and digits (at most 128) after name= at the start of the
  // text or right after "?" or "&"; "" when absent.
  static std::string queryValue(std::string_view target, std::string_view name);
  // True when the target contains "?key=value" or "&key=value".
  static bool hasParam(std::string_view target, std::string_view key, std::string_view value);
  static std::string base64(const unsigned char* bytes, size_t length);
};
