// The UTF-8 cleaner must always give valid UTF-8, and clipping must keep it valid.
#include "JsonText.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::string clean = utf8Clean(text);
  if (utf8Clean(clean) != clean) __builtin_trap();
  std::string clipped = utf8Clip(clean, size / 3);
  if (clipped.size() > size / 3 && clipped != clean) __builtin_trap();
  if (utf8Clean(clipped) != clipped) __builtin_trap();
  jsonEscape(clean);
  return 0;
}
