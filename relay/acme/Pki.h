// Keys and certificates the ACME client makes and reads: P-256 keys in PEM, the CSR,
// the served chain, the TLS-ALPN-01 challenge certificate (RFC 8737) and the renewal rule.
#pragma once

#include "Jws.h"

#include <openssl/x509.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rv::acme {

struct X509Free {
  void operator()(X509* c) const { X509_free(c); }
};
using CertPtr = std::unique_ptr<X509, X509Free>;

using SysTime = std::chrono::system_clock::time_point;

KeyPtr generateP256Key();

// PKCS#8 PEM of a private key; empty on failure.
std::string privateKeyPem(EVP_PKEY* key);
// The first private key in a PEM text; null when there is none.
KeyPtr readPrivateKeyPem(std::string_view pem);

// Every certificate in a PEM text, in order; empty when there is none or one is damaged.
std::vector<CertPtr> readCertificatesPem(std::string_view pem);
std::string certificatePem(X509* cert);

// A DER CSR for host (subject CN and one DNS SAN), signed with key; empty on failure.
std::string csrDer(EVP_PKEY* key, std::string_view host);

// What the manager needs to know of a leaf certificate.
struct LeafInfo {
  SysTime notBefore;
  SysTime notAfter;
};
std::optional<LeafInfo> leafInfo(X509* cert);

// Renewal is due when less than a third of the lifetime remains.
SysTime renewalTime(const LeafInfo& leaf);

// A served certificate: leaf first, then the chain, with its private key.
struct Served {
  std::vector<CertPtr> chain;
  KeyPtr key;
  LeafInfo leaf;
};

// Checks that a cached or issued certificate fits: parsable, leaf names host, the key is the
// leaf's. Returns nothing when any of that fails (expiry is the caller's decision).
std::optional<Served> makeServed(std::string_view keyPem, std::string_view chainPem,
                                 std::string_view host);

// The self-signed TLS-ALPN-01 certificate for host: SAN host and the critical
// id-pe-acmeIdentifier extension holding SHA-256 of the key authorization.
std::optional<Served> makeAlpnChallengeCert(std::string_view host, std::string_view keyAuthorization);

// A lowercase DNS name fit to request and to be a cache file name; empty when it is not one.
std::string normalizeHostName(std::string_view host);

}  // namespace rv::acme
