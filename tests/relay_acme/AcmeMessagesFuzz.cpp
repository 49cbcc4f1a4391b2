// Every reader of outside bytes in the ACME client: the server's JSON answers, its
// headers and URLs, and the ClientHello extensions the handshake hook reads.
#include "AcmeMessages.h"
#include "ClientHello.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)rv::acme::parseDirectory(text);
  (void)rv::acme::parseProblem(text);
  (void)rv::acme::parseOrder(text);
  (void)rv::acme::parseAuthorization(text);
  (void)rv::acme::parseStatus(text);
  (void)rv::acme::validNonce(text);
  (void)rv::acme::parseRetryAfter(text);
  (void)rv::acme::parseHttpsUrl(text);
  (void)rv::acme::parseServerName(data, size);
  (void)rv::acme::parseAlpn(data, size);
  return 0;
}
