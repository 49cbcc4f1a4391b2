// The relay's text readers over outside input: URLs, request paths, queries, download
// names and the accounts service's reply.
#include <cstddef>
#include <cstdint>
#include <string>

#include "AccountsReply.h"
#include "Download.h"
#include "Url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string s(reinterpret_cast<const char*>(data), size);
  rv::Url u;
  rv::parseUrl(s, u);
  std::string decoded;
  if (rv::percentDecode(s, decoded)) {
    std::string forwarded = rv::escapePath(rv::removeDotSegments("/" + decoded));
    for (char c : forwarded)
      if (c == '\r' || c == '\n' || c == ' ' || c == '?' || c == '\0') __builtin_trap();
    if (forwarded.find("/../") != std::string::npos) __builtin_trap();
  }
  rv::queryValue(s, "k");
  if (rv::downloadNameAllowed(s) && s.find('/') != std::string::npos) __builtin_trap();
  rv::readMeReply(200, s);
  return 0;
}
