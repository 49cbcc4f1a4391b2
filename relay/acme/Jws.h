// JSON Web Signature pieces of the ACME wire (RFC 7515, 7518, 7638, 8555 section 6.2):
// base64url, the account key's JWK and thumbprint, and ES256 flattened JWS objects.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace rv::acme {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

// Unpadded base64url.
std::string base64url(std::string_view bytes);

// The public JWK of a P-256 key with its members in lexical order, which is also the
// thumbprint input of RFC 7638. Empty when the key is not P-256.
std::string jwk(EVP_PKEY* key);

// base64url(SHA-256(jwk)).
std::string thumbprint(EVP_PKEY* key);

// token "." thumbprint: what HTTP-01 serves and TLS-ALPN-01 hashes.
std::string keyAuthorization(std::string_view token, EVP_PKEY* accountKey);

// ES256 over data: the raw 64-byte r||s form JWS wants (not DER). Empty on failure.
std::string es256(EVP_PKEY* key, std::string_view data);

// A flattened JWS for an ACME POST to url. The header names the key by kid, or by the JWK
// when kid is empty (newAccount). An empty payload is a POST-as-GET.
std::optional<std::string> signRequest(EVP_PKEY* key, std::string_view kid, std::string_view nonce,
                                       std::string_view url, std::string_view payload);

}  // namespace rv::acme
