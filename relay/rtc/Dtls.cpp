/*
 * Runs the server side of a DTLS handshake in memory and exports the SRTP keys from it. A datagram
 * given to incoming() goes into a memory BIO, advance() lets OpenSSL work on it, and the records
 * OpenSSL writes pass through DtlsBio into the caller's list, which sink_ points to only during a
 * call. While handshaking, timeoutMs() tells when onTimeout() is due to resend lost records. The
 * peer's identity rests on finishHandshake(), since certificate verification accepts everything.
 */
#include "Dtls.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>

namespace rv::rtc {

namespace {
constexpr int kMtu = 1200;  // well below any path MTU, with room for ICE-TCP framing

// Reports the oldest error in this thread's OpenSSL queue and clears the rest, so a later failure
// does not report a stale one.
std::string lastError() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "unknown";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

// Certificates are checked against the offer's fingerprint after the handshake, so the
// chain itself is accepted here.
int acceptAnyCertificate(int, X509_STORE_CTX*) { return 1; }
}  // namespace

// The write side of the SSL: every record OpenSSL writes becomes one datagram.
struct DtlsBio {
  static BIO_METHOD* method() {
    static BIO_METHOD* m = [] {
      BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "rv-dtls-out");
      BIO_meth_set_write(bm, &DtlsBio::write);
      BIO_meth_set_ctrl(bm, &DtlsBio::ctrl);
      BIO_meth_set_create(bm, [](BIO* b) {
        // OpenSSL refuses to write to a BIO that is not marked initialised.
        BIO_set_init(b, 1);
        return 1;
      });
      return bm;
    }();
    return m;
  }
  static int write(BIO* b, const char* data, int len) {
    auto* t = static_cast<DtlsTransport*>(BIO_get_data(b));
    if (len < 0 || t == nullptr) return -1;
    // Without a sink the record is dropped but still counted as written, so OpenSSL never sees a
    // blocked write.
    if (t->sink_) t->sink_->emplace_back(data, data + len);
    return len;
  }
  static long ctrl(BIO*, int cmd, long, void*) {
    switch (cmd) {
      // The handshake flushes its output, and a result of 0 would stall it.
      case BIO_CTRL_FLUSH:
        return 1;
      case BIO_CTRL_DGRAM_QUERY_MTU:
        return kMtu;
      default:
        return 0;
    }
  }
};

// Gives uppercase hex pairs joined by colons, 95 characters for the 32-byte digest, or an empty
// string on failure. finishHandshake() compares this text exactly, so the expected fingerprint
// must have the same form.
std::string sha256Fingerprint(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (cert == nullptr || X509_digest(cert, EVP_sha256(), md, &n) != 1) return {};
  static const char* hex = "0123456789ABCDEF";
  std::string s;
  for (unsigned i = 0; i < n; ++i) {
    if (i) s += ':';
    s += hex[md[i] >> 4];
    s += hex[md[i] & 15];
  }
  return s;
}

std::shared_ptr<DtlsCertificate> DtlsCertificate::make(std::string& error) {
  std::shared_ptr<DtlsCertificate> c(new DtlsCertificate);
  c->key_ = EVP_EC_gen("P-256");
  c->cert_ = X509_new();
  if (!c->key_ || !c->cert_) {
    error = "certificate: " + lastError();
    return nullptr;
  }
  std::uint8_t serial[8];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear, the serial needs no extra leading zero byte in its DER form.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  // Versions count from zero here, so 2 means X.509 v3.
  X509_set_version(c->cert_, 2);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c->cert_));
  BN_free(bn);
  // Starting a day back lets a peer whose clock runs behind still find the certificate valid.
  X509_gmtime_adj(X509_getm_notBefore(c->cert_), -24 * 3600);
  X509_gmtime_adj(X509_getm_notAfter(c->cert_), 365L * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(c->cert_);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("rvrelay"), -1, -1, 0);
  X509_set_issuer_name(c->cert_, name);
  if (X509_set_pubkey(c->cert_, c->key_) != 1 || X509_sign(c->cert_, c->key_, EVP_sha256()) == 0) {
    error = "certificate: " + lastError();
    return nullptr;
  }
  c->fingerprint_ = sha256Fingerprint(c->cert_);
  return c;
}

DtlsCertificate::~DtlsCertificate() {
  X509_free(cert_);
  EVP_PKEY_free(key_);
}

DtlsTransport::DtlsTransport(std::shared_ptr<DtlsCertificate> cert, std::string peerFingerprint)
    : cert_(std::move(cert)), peerFingerprint_(std::move(peerFingerprint)) {
  ctx_ = SSL_CTX_new(DTLS_server_method());
  if (!ctx_) {
    fail("context: " + lastError());
    return;
  }
  SSL_CTX_set_min_proto_version(ctx_, DTLS1_2_VERSION);
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, acceptAnyCertificate);
  // The SRTP profile browsers all offer; a handshake without it cannot carry media.
  if (SSL_CTX_set_tlsext_use_srtp(ctx_, "SRTP_AES128_CM_SHA1_80") != 0 ||
      SSL_CTX_use_certificate(ctx_, cert_->certificate()) != 1 || SSL_CTX_use_PrivateKey(ctx_, cert_->key()) != 1) {
    fail("context: " + lastError());
    return;
  }
  SSL_CTX_set_read_ahead(ctx_, 1);
  ssl_ = SSL_new(ctx_);
  in_ = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(DtlsBio::method());
  if (!ssl_ || !in_ || !out) {
    // The SSL does not own the BIOs yet, so they are freed by hand; null is accepted by all three
    // calls. Clearing ssl_ keeps the destructor from freeing it twice.
    BIO_free(in_);
    BIO_free(out);
    SSL_free(ssl_);
    ssl_ = nullptr;
    fail("session: " + lastError());
    return;
  }
  // An empty memory BIO then asks for a retry instead of signalling end of file, which advance()
  // sees as SSL_ERROR_WANT_READ.
  BIO_set_mem_eof_return(in_, -1);
  // The BIO keeps this raw pointer, so the transport must stay at its address while ssl_ lives.
  BIO_set_data(out, this);
  SSL_set_bio(ssl_, in_, out);
  SSL_set_options(ssl_, SSL_OP_NO_QUERY_MTU);
  SSL_set_mtu(ssl_, kMtu);
  SSL_set_accept_state(ssl_);
}

DtlsTransport::~DtlsTransport() {
  SSL_free(ssl_);  // frees both BIOs
  SSL_CTX_free(ctx_);
}

void DtlsTransport::fail(std::string why) {
  state_ = State::Failed;
  error_ = std::move(why);
}

void DtlsTransport::incoming(ByteView datagram, Datagrams& out) {
  if (state_ == State::Failed || state_ == State::Closed || !ssl_) return;
  BIO_write(in_, datagram.data(), int(datagram.size()));
  advance(out);
}

void DtlsTransport::onTimeout(Datagrams& out) {
  if (state_ != State::Handshaking || !ssl_) return;
  sink_ = &out;
  // Resends the last flight only if OpenSSL's timer has expired, so an early call does no harm.
  DTLSv1_handle_timeout(ssl_);
  sink_ = nullptr;
}

long DtlsTransport::timeoutMs() const {
  timeval tv{};
  if (state_ != State::Handshaking || !ssl_ || DTLSv1_get_timeout(ssl_, &tv) != 1) return -1;
  // 1 s and 250000 µs give 1250; -1 above means that no timer is running.
  return tv.tv_sec * 1000 + tv.tv_usec / 1000;
}

void DtlsTransport::advance(Datagrams& out) {
  sink_ = &out;
  if (state_ == State::Handshaking) {
    int r = SSL_do_handshake(ssl_);
    if (r == 1) {
      finishHandshake();
    } else {
      int e = SSL_get_error(ssl_, r);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) fail("handshake: " + lastError());
    }
  }
  // Not an else branch: a handshake finished just above goes on to read whatever followed it in
  // the same input.
  if (state_ == State::Connected) {
    // No application data runs over this DTLS (no data channels); reading notices alerts.
    char buf[1500];
    for (;;) {
      int r = SSL_read(ssl_, buf, sizeof buf);
      if (r > 0) continue;
      int e = SSL_get_error(ssl_, r);
      if (e == SSL_ERROR_ZERO_RETURN) state_ = State::Closed;
      else if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) fail("read: " + lastError());
      break;
    }
  }
  sink_ = nullptr;
}

void DtlsTransport::finishHandshake() {
  X509* peer = SSL_get1_peer_certificate(ssl_);
  std::string fp = sha256Fingerprint(peer);
  X509_free(peer);
  // A missing certificate gives an empty fingerprint, refused even if the expected one is empty
  // too.
  if (fp.empty() || fp != peerFingerprint_) return fail("the browser's certificate does not match its offer");
  const SRTP_PROTECTION_PROFILE* prof = SSL_get_selected_srtp_profile(ssl_);
  if (!prof || prof->id != SRTP_AES128_CM_SHA1_80) return fail("no SRTP profile agreed");
  // Two 16-byte keys and two 14-byte salts make 60 bytes, laid out as client key, server key,
  // client salt, server salt.
  std::uint8_t material[60];
  static const char label[] = "EXTRACTOR-dtls_srtp";
  if (SSL_export_keying_material(ssl_, material, sizeof material, label, sizeof label - 1, nullptr, 0, 0) != 1)
    return fail("key export: " + lastError());
  std::memcpy(keys_.clientKey, material, 16);
  std::memcpy(keys_.serverKey, material + 16, 16);
  std::memcpy(keys_.clientSalt, material + 32, 14);
  std::memcpy(keys_.serverSalt, material + 46, 14);
  // Set last, so Connected implies a matching fingerprint and filled keys.
  state_ = State::Connected;
}

}  // namespace rv::rtc
