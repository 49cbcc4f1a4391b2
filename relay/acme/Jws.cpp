/*
 * Builds signed ACME request bodies and key authorizations from P-256 keys. signRequest assembles
 * the header, taking the key's public form from jwk when there is no kid, and has es256 sign the
 * encoded header and payload. thumbprint hashes the same jwk text, so any change to that text also
 * changes every key authorization. Failures travel upwards as empty strings, which signRequest
 * turns into nullopt; no state is kept between calls.
 */
#include "Jws.h"

#include <nlohmann/json.hpp>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/sha.h>

#include <array>

namespace rv::acme {

std::string base64url(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // An upper bound: a tail of one or two bytes yields two or three characters, not four, because
  // no padding is written.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(in[k])); };
  for (; i + 3 <= in.size(); i += 3) {
    unsigned v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  // The tail is shifted to the top of the 24-bit group, so the missing low bits are zero. The two
  // bytes fb ff give the indices 62, 63 and 60, hence "-_8".
  if (in.size() - i == 1) {
    unsigned v = byte(i) << 16;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
  } else if (in.size() - i == 2) {
    unsigned v = byte(i) << 16 | byte(i + 1) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
  }
  return out;
}

namespace {

std::string coordinate(EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) return {};
  std::array<unsigned char, 32> buf{};
  // Padding to the full 32 bytes matters: a coordinate with a leading zero byte would otherwise
  // shrink to 31 bytes, 42 characters instead of 43, and alter both the JWK and the thumbprint.
  int n = BN_bn2binpad(bn, buf.data(), static_cast<int>(buf.size()));
  BN_free(bn);
  if (n != 32) return {};
  return std::string(reinterpret_cast<const char*>(buf.data()), buf.size());
}

bool isP256(EVP_PKEY* key) {
  if (!key || EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return false;
  char group[64] = {};
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) != 1)
    return false;
  // OpenSSL reports the curve under this name, although the JWK calls it P-256.
  return std::string_view(group, len) == "prime256v1";
}

std::string sha256(std::string_view data) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> d{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d.data());
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

}  // namespace

std::string jwk(EVP_PKEY* key) {
  if (!isP256(key)) return {};
  std::string x = coordinate(key, OSSL_PKEY_PARAM_EC_PUB_X);
  std::string y = coordinate(key, OSSL_PKEY_PARAM_EC_PUB_Y);
  if (x.empty() || y.empty()) return {};
  // Written by hand: RFC 7638 fixes the member order and forbids white space.
  return R"({"crv":"P-256","kty":"EC","x":")" + base64url(x) + R"(","y":")" + base64url(y) + "\"}";
}

namespace {

// Server-given texts (nonce, URLs) may hold invalid UTF-8: replace rather than throw.
std::string dumpJson(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string thumbprint(EVP_PKEY* key) {
  std::string j = jwk(key);
  // Without this test an unusable key would get the hash of an empty string, which looks like a
  // real thumbprint.
  return j.empty() ? std::string() : base64url(sha256(j));
}

std::string keyAuthorization(std::string_view token, EVP_PKEY* accountKey) {
  return std::string(token) + "." + thumbprint(accountKey);
}

std::string es256(EVP_PKEY* key, std::string_view data) {
  if (!isP256(key)) return {};
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  if (!md) return {};
  std::string der;
  size_t len = 0;
  // The call without a buffer only asks for the largest signature size. The second call signs and
  // sets len to the real size, which varies in DER, so the string is then cut to it.
  bool ok = EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()),
                           data.size()) == 1;
  if (ok) {
    der.resize(len);
    ok = EVP_DigestSign(md, reinterpret_cast<unsigned char*>(der.data()), &len,
                        reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    der.resize(len);
  }
  EVP_MD_CTX_free(md);
  if (!ok) return {};

  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  if (!sig) return {};
  std::array<unsigned char, 64> raw{};
  // r and s are integers of varying length in DER, while the raw form needs each left-padded to 32
  // bytes: r fills bytes 0 to 31 and s bytes 32 to 63.
  ok = BN_bn2binpad(ECDSA_SIG_get0_r(sig), raw.data(), 32) == 32 &&
       BN_bn2binpad(ECDSA_SIG_get0_s(sig), raw.data() + 32, 32) == 32;
  ECDSA_SIG_free(sig);
  if (!ok) return {};
  return std::string(reinterpret_cast<const char*>(raw.data()), raw.size());
}

std::optional<std::string> signRequest(EVP_PKEY* key, std::string_view kid, std::string_view nonce,
                                       std::string_view url, std::string_view payload) {
  nlohmann::json header = {{"alg", "ES256"}, {"nonce", nonce}, {"url", url}};
  if (kid.empty()) {
    std::string j = jwk(key);
    if (j.empty()) return std::nullopt;
    header["jwk"] = nlohmann::json::parse(j, nullptr, false);
  } else {
    header["kid"] = kid;
  }
  // The signature covers these exact encoded strings, so the same ones go into the final object.
  // Serializing the header again could produce different bytes and invalidate it.
  std::string protectedB64 = base64url(dumpJson(header));
  std::string payloadB64 = base64url(payload);
  std::string sig = es256(key, protectedB64 + "." + payloadB64);
  if (sig.empty()) return std::nullopt;
  nlohmann::json jws = {
      {"protected", protectedB64}, {"payload", payloadB64}, {"signature", base64url(sig)}};
  return dumpJson(jws);
}

}  // namespace rv::acme
