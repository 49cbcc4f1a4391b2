/*
 * Derives session ids from an account with a keyed hash, compares keys in constant time and makes
 * random tokens; ids and tokens share one lowercase hex encoder.
 */
#include "SessionKeys.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <vector>

namespace rv {

namespace {
std::string hex(const unsigned char* p, std::size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(digits[p[i] >> 4]);
    out.push_back(digits[p[i] & 15]);
  }
  return out;
}
}  // namespace

std::string idFor(std::string_view idSecret, std::string_view account) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), idSecret.data(), int(idSecret.size()),
       reinterpret_cast<const unsigned char*>(account.data()), account.size(), mac, &len);
  // The MAC is 32 bytes, or 64 hex characters, so the id carries its first 8 bytes; the same
  // secret and account give the same id again.
  return hex(mac, len).substr(0, 16);
}

bool keyEquals(std::string_view given, std::string_view expected) {
  if (expected.empty() || given.size() != expected.size()) return false;
  return CRYPTO_memcmp(given.data(), expected.data(), given.size()) == 0;
}

std::string randomHex(std::size_t n) {
  std::vector<unsigned char> b(n);
  if (RAND_bytes(b.data(), int(n)) != 1) return {};
  return hex(b.data(), n);
}

}  // namespace rv
