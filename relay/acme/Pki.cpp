/*
 * Creates and reads the keys, certificates and signing requests that the certificate handling
 * needs, on top of OpenSSL. Stored PEM goes through makeServed, which hands out a Served only when
 * key, leaf and host fit together; makeAlpnChallengeCert builds a Served from scratch for a
 * challenge. leafInfo supplies the validity dates for both, and renewalTime works from them.
 * Failure shows as an empty result, and raw OpenSSL objects are released on success and failure
 * alike.
 */
#include "Pki.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include <climits>
#include <ctime>

namespace rv::acme {

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

BioPtr readBio(std::string_view text) {
  // The BIO takes an int length and reads the caller's memory without copying it, so the text must
  // outlive the BIO.
  if (text.size() > INT_MAX) return nullptr;
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return len > 0 ? std::string(data, static_cast<size_t>(len)) : std::string();
}

// ok is only ever cleared, so one flag can collect the result of several conversions. timegm reads
// the fields as UTC, whatever the local time zone.
SysTime toSysTime(const ASN1_TIME* t, bool& ok) {
  struct tm tm {};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) {
    ok = false;
    return {};
  }
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// A GENERAL_NAMES stack with one dNSName; built directly so no name is ever parsed
// as an OpenSSL configuration string.
GENERAL_NAMES* dnsNames(std::string_view host) {
  GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
  GENERAL_NAME* name = GENERAL_NAME_new();
  ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
  if (!names || !name || !ia5 ||
      ASN1_STRING_set(ia5, host.data(), static_cast<int>(host.size())) != 1) {
    ASN1_IA5STRING_free(ia5);
    GENERAL_NAME_free(name);
    sk_GENERAL_NAME_free(names);
    return nullptr;
  }
  // From here ownership is nested: the name owns the string and the stack owns the name. The
  // caller frees everything with one GENERAL_NAMES_free.
  GENERAL_NAME_set0_value(name, GEN_DNS, ia5);
  sk_GENERAL_NAME_push(names, name);
  return names;
}

bool setCommonName(X509_NAME* subject, std::string_view host) {
  return X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                                    reinterpret_cast<const unsigned char*>(host.data()),
                                    static_cast<int>(host.size()), -1, 0) == 1;
}

}  // namespace

KeyPtr generateP256Key() { return KeyPtr(EVP_EC_gen("P-256")); }

std::string privateKeyPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return {};
  return bioText(bio.get());
}

KeyPtr readPrivateKeyPem(std::string_view pem) {
  BioPtr bio = readBio(pem);
  if (!bio) return nullptr;
  KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  // Failed parses leave entries in the thread's OpenSSL error queue, where a later SSL_get_error
  // on an unrelated connection could mistake them for its own.
  ERR_clear_error();
  return key;
}

std::vector<CertPtr> readCertificatesPem(std::string_view pem) {
  std::vector<CertPtr> out;
  BioPtr bio = readBio(pem);
  if (!bio) return out;
  while (X509* c = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) out.emplace_back(c);
  // Even a clean read ends with a "no start line" error in the queue, so it is cleared in every
  // case.
  ERR_clear_error();
  // A block that failed to parse ends the loop early: count the blocks to notice it.
  size_t blocks = 0;
  for (size_t at = pem.find("-----BEGIN CERTIFICATE-----"); at != std::string_view::npos;
       at = pem.find("-----BEGIN CERTIFICATE-----", at + 1))
    ++blocks;
  // All or nothing: with three blocks and a broken second one, out holds one certificate against
  // three blocks, and the result is empty rather than a truncated chain.
  if (blocks != out.size()) out.clear();
  return out;
}

std::string certificatePem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return {};
  return bioText(bio.get());
}

std::string csrDer(EVP_PKEY* key, std::string_view host) {
  if (host.empty() || host.size() > 253) return {};
  X509_REQ* req = X509_REQ_new();
  if (!req) return {};
  std::string der;
  GENERAL_NAMES* names = dnsNames(host);
  STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
  X509_EXTENSION* san = names ? X509V3_EXT_i2d(NID_subject_alt_name, 0, names) : nullptr;
  bool ok = exts && san && sk_X509_EXTENSION_push(exts, san) > 0;
  // Clearing the pointer prevents a double free below. If the push failed, san is still ours and
  // the X509_EXTENSION_free below releases it.
  if (ok) san = nullptr;  // now owned by exts
  // The signature must come last because it covers the subject, extensions and public key set
  // before it. Version 0 is the encoding of a v1 request.
  ok = ok && X509_REQ_set_version(req, 0) == 1 &&
       setCommonName(X509_REQ_get_subject_name(req), host) &&
       X509_REQ_add_extensions(req, exts) == 1 && X509_REQ_set_pubkey(req, key) == 1 &&
       X509_REQ_sign(req, key, EVP_sha256()) > 0;
  if (ok) {
    unsigned char* buf = nullptr;
    int len = i2d_X509_REQ(req, &buf);
    if (len > 0) der.assign(reinterpret_cast<char*>(buf), static_cast<size_t>(len));
    OPENSSL_free(buf);
  }
  X509_EXTENSION_free(san);
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  GENERAL_NAMES_free(names);
  X509_REQ_free(req);
  return der;
}

std::optional<LeafInfo> leafInfo(X509* cert) {
  if (!cert) return std::nullopt;
  bool ok = true;
  LeafInfo info{toSysTime(X509_get0_notBefore(cert), ok), toSysTime(X509_get0_notAfter(cert), ok)};
  // An empty or reversed validity period is refused, so renewalTime can count on a positive
  // lifetime.
  if (!ok || info.notAfter <= info.notBefore) return std::nullopt;
  return info;
}

SysTime renewalTime(const LeafInfo& leaf) {
  // Two thirds into the lifetime: a 90-day certificate is due on day 60, 30 days before it
  // expires.
  return leaf.notAfter - (leaf.notAfter - leaf.notBefore) / 3;
}

std::optional<Served> makeServed(std::string_view keyPem, std::string_view chainPem,
                                 std::string_view host) {
  Served s;
  s.key = readPrivateKeyPem(keyPem);
  s.chain = readCertificatesPem(chainPem);
  if (!s.key || s.chain.empty()) return std::nullopt;
  X509* leaf = s.chain.front().get();
  // The leaf must be the first certificate of the chain. It has to name the host itself, since a
  // wildcard entry does not count, and its public key must belong to the private key.
  if (X509_check_host(leaf, host.data(), host.size(), X509_CHECK_FLAG_NO_WILDCARDS, nullptr) != 1 ||
      X509_check_private_key(leaf, s.key.get()) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  auto info = leafInfo(leaf);
  if (!info) return std::nullopt;
  s.leaf = *info;
  return s;
}

std::optional<Served> makeAlpnChallengeCert(std::string_view host, std::string_view keyAuthorization) {
  if (host.empty() || host.size() > 253) return std::nullopt;
  Served s;
  s.key = generateP256Key();
  CertPtr cert(X509_new());
  if (!s.key || !cert) return std::nullopt;

  // extnValue is the DER of "Authorization ::= OCTET STRING (SIZE (32))".
  unsigned char value[2 + SHA256_DIGEST_LENGTH] = {V_ASN1_OCTET_STRING, SHA256_DIGEST_LENGTH};
  // Fills the 32 bytes after the tag and length, making 34 in all.
  SHA256(reinterpret_cast<const unsigned char*>(keyAuthorization.data()), keyAuthorization.size(),
         value + 2);
  unsigned char serial[16];
  ASN1_OBJECT* oid = OBJ_txt2obj("1.3.6.1.5.5.7.1.31", 1);
  ASN1_OCTET_STRING* octets = ASN1_OCTET_STRING_new();
  GENERAL_NAMES* names = dnsNames(host);
  X509_EXTENSION* san = names ? X509V3_EXT_i2d(NID_subject_alt_name, 0, names) : nullptr;
  X509_EXTENSION* ident = nullptr;
  BIGNUM* bn = nullptr;
  // The chain stops at the first failure; the pointers not yet set are null, which the frees below
  // accept. Masking the top bit, say c3 to 43, keeps the serial's DER form within 16 bytes.
  // Version 2 means v3, which extensions require. The issuer is copied from the subject, so the
  // subject comes first, and signing comes last because it covers all the rest. The identifier
  // extension is marked critical by the 1 after oid.
  bool ok = oid && octets && san && ASN1_OCTET_STRING_set(octets, value, sizeof value) == 1 &&
            (ident = X509_EXTENSION_create_by_OBJ(nullptr, oid, 1, octets)) != nullptr &&
            RAND_bytes(serial, sizeof serial) == 1 &&
            (serial[0] &= 0x7f, bn = BN_bin2bn(serial, sizeof serial, nullptr)) != nullptr &&
            BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr &&
            X509_set_version(cert.get(), 2) == 1 &&
            setCommonName(X509_get_subject_name(cert.get()), host) &&
            X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get())) == 1 &&
            X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600) != nullptr &&
            X509_set_pubkey(cert.get(), s.key.get()) == 1 && X509_add_ext(cert.get(), san, -1) == 1 &&
            X509_add_ext(cert.get(), ident, -1) == 1 &&
            X509_sign(cert.get(), s.key.get(), EVP_sha256()) > 0;
  BN_free(bn);
  // X509_add_ext stores copies, so both extensions are still ours to free even on success.
  X509_EXTENSION_free(ident);
  X509_EXTENSION_free(san);
  GENERAL_NAMES_free(names);
  ASN1_OCTET_STRING_free(octets);
  ASN1_OBJECT_free(oid);
  if (!ok) return std::nullopt;
  auto info = leafInfo(cert.get());
  if (!info) return std::nullopt;
  s.leaf = *info;
  s.chain.push_back(std::move(cert));
  return s;
}

// Returns the lowercased name, or an empty string if it breaks a rule: "Relay.Example.COM" becomes
// "relay.example.com", while "a..b", "-a.com" and "a.com." are refused. Wildcards, underscores and
// non-ASCII bytes are refused too, but labels made of digits pass.
std::string normalizeHostName(std::string_view host) {
  if (host.empty() || host.size() > 253) return {};
  std::string out;
  size_t label = 0;
  for (char c : host) {
    char l = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (l == '.') {
      // label counts the characters since the last dot. Testing it first also guarantees that out
      // is not empty when back() is called.
      if (label == 0 || out.back() == '-') return {};
      label = 0;
    } else if ((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9') || l == '-') {
      if (l == '-' && label == 0) return {};
      if (++label > 63) return {};
    } else {
      return {};
    }
    out += l;
  }
  // The last label has no dot after it, so its end is checked here; this is also what rejects a
  // trailing dot.
  if (label == 0 || out.back() == '-') return {};
  return out;
}

}  // namespace rv::acme
