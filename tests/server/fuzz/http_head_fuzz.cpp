// The request head reader and its helpers on any bytes.
#include "HttpHead.h"

#include <cstddef>
#include <cstdint>

// Stops at input that holds no complete head, then runs the helpers on what was read and traps
// when a length breaks its bound.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t length = 0;
  if (HttpHead::read(in, length) != HttpHead::Read::Head) return 0;
  if (length > size || length > HttpHead::kMaxHead) __builtin_trap();
  std::string_view head = in.substr(0, length);
  std::string target = HttpHead::target(head);
  HttpHead::path(target);
  HttpHead::header(head, "sec-websocket-key");
  HttpHead::header(head, "x-rv-prefix");
  if (HttpHead::queryValue(target, "pk").size() > 128) __builtin_trap();
  HttpHead::hasParam(target, "fan", "1");
  // Encodes the whole raw input, not just the head, so bytes behind the head reach it too.
  HttpHead::base64(data, size);
  return 0;
}
