// The browser's side of DTLS in tests: an ordinary OpenSSL DTLS client with its own
// certificate, over memory BIOs.
#pragma once
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>
#include <vector>

#include "Dtls.h"

namespace rv::rtc {
// The browser's side: an ordinary OpenSSL DTLS client with its own certificate.
struct DtlsClient {
  std::shared_ptr<DtlsCertificate> cert;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  BIO* in = nullptr;
  BIO* out = nullptr;
  explicit DtlsClient(const char* profile = "SRTP_AES128_CM_SHA1_80") {
    std::string err;
    cert = DtlsCertificate::make(err);
    ctx = SSL_CTX_new(DTLS_client_method());
    SSL_CTX_use_certificate(ctx, cert->certificate());
    SSL_CTX_use_PrivateKey(ctx, cert->key());
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
    SSL_CTX_set_tlsext_use_srtp(ctx, profile);
    ssl = SSL_new(ctx);
    in = BIO_new(BIO_s_mem());
    out = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(in, -1);
    SSL_set_bio(ssl, in, out);
    SSL_set_connect_state(ssl);
  }
  ~DtlsClient() {
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  }
  // Runs the handshake a step; returns what it wants to send (all records in one datagram).
  std::vector<Bytes> step() {
    SSL_do_handshake(ssl);
    std::vector<Bytes> dgs;
    char buf[4096];
    int n;
    while ((n = BIO_read(out, buf, sizeof buf)) > 0) dgs.emplace_back(buf, buf + n);
    return dgs;
  }
  void take(const std::vector<Bytes>& dgs) {
    for (const auto& d : dgs) BIO_write(in, d.data(), int(d.size()));
  }
  SrtpKeys keys() {
    std::uint8_t m[60];
    static const char label[] = "EXTRACTOR-dtls_srtp";
    SSL_export_keying_material(ssl, m, 60, label, sizeof label - 1, nullptr, 0, 0);
    SrtpKeys k;
    std::memcpy(k.clientKey, m, 16);
    std::memcpy(k.serverKey, m + 16, 16);
    std::memcpy(k.clientSalt, m + 32, 14);
    std::memcpy(k.serverSalt, m + 46, 14);
    return k;
  }
};


}  // namespace rv::rtc
