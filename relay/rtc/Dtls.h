// DTLS 1.2 for one call, over OpenSSL with the records handed in and out as datagrams
// (no socket below). The relay is the DTLS server ("a=setup:passive"); the browser's
// certificate must match the sha-256 fingerprint of its offer, and the SRTP keys come
// from the handshake's exporter (RFC 5764, SRTP_AES128_CM_SHA1_80 only).
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "Bytes.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;
typedef struct bio_st BIO;
typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace rv::rtc {

// The relay's own certificate: a fresh ECDSA P-256 key signed by itself, made once at
// start-up; browsers pin it through the answer's fingerprint, so no authority is needed.
class DtlsCertificate {
 public:
  static std::shared_ptr<DtlsCertificate> make(std::string& error);
  ~DtlsCertificate();
  DtlsCertificate(const DtlsCertificate&) = delete;
  DtlsCertificate& operator=(const DtlsCertificate&) = delete;

  const std::string& fingerprint() const { return fingerprint_; }
  X509* certificate() const { return cert_; }
  EVP_PKEY* key() const { return key_; }

 private:
  DtlsCertificate() = default;
  X509* cert_ = nullptr;
  EVP_PKEY* key_ = nullptr;
  std::string fingerprint_;
};

// "AB:CD:..." over the DER form, as SDP writes it.
std::string sha256Fingerprint(X509* cert);

// The keying material for SRTP, as the exporter lays it out.
struct SrtpKeys {
  std::uint8_t clientKey[16], serverKey[16], clientSalt[14], serverSalt[14];
};

class DtlsTransport {
 public:
  enum class State { Handshaking, Connected, Failed, Closed };
  // Records to go out, one datagram each.
  using Datagrams = std::vector<Bytes>;

  DtlsTransport(std::shared_ptr<DtlsCertificate> cert, std::string peerFingerprint);
  ~DtlsTransport();
  DtlsTransport(const DtlsTransport&) = delete;
  DtlsTransport& operator=(const DtlsTransport&) = delete;

  // One DTLS datagram from the browser; answers go into `out`.
  void incoming(ByteView datagram, Datagrams& out);
  // Handshake retransmission: call when timeout() has passed.
  void onTimeout(Datagrams& out);
  // Milliseconds until onTimeout is due, or -1 when no timer runs.
  long timeoutMs() const;

  State state() const { return state_; }
  const std::string& error() const { return error_; }
  // Valid once Connected.
  const SrtpKeys& keys() const { return keys_; }

 private:
  void advance(Datagrams& out);
  void fail(std::string why);
  void finishHandshake();

  std::shared_ptr<DtlsCertificate> cert_;
  std::string peerFingerprint_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;
  Datagrams* sink_ = nullptr;  // where the write BIO puts records during a call into OpenSSL
  State state_ = State::Handshaking;
  std::string error_;
  SrtpKeys keys_{};

  friend struct DtlsBio;
};

}  // namespace rv::rtc
