// The flat-object scanner and the string reader on any bytes.
#include "JsonText.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string json(reinterpret_cast<const char*>(data), size);
  std::string out;
  uint64_t n = 0;
  jsonString(json, "type", out);
  jsonString(json, "text", out);
  jsonNumber(json, "t", n);
  size_t pos = size / 2;
  jsonReadString(json, pos, out);
  if (pos > size) __builtin_trap();
  return 0;
}
