// SRTP and SRTCP for one call through libsrtp2, keyed from the DTLS exporter: the relay
// (DTLS server) protects with the server's key and salt and opens with the client's.
#pragma once
#include "Bytes.h"
#include "Dtls.h"

typedef struct srtp_ctx_t_ srtp_ctx_t;

namespace rv::rtc {

class SrtpSession {
 public:
  // `server`: this side was the DTLS server.
  SrtpSession(const SrtpKeys& keys, bool server);
  ~SrtpSession();
  SrtpSession(const SrtpSession&) = delete;
  SrtpSession& operator=(const SrtpSession&) = delete;

  bool ok() const { return out_ && in_; }
  // In place; false when the packet must be dropped. Resent packets (NACK) are allowed
  // to repeat an index on the way out.
  bool protectRtp(Bytes& packet);
  bool protectRtcp(Bytes& packet);
  bool unprotectRtp(Bytes& packet);
  bool unprotectRtcp(Bytes& packet);

 private:
  srtp_ctx_t* out_ = nullptr;
  srtp_ctx_t* in_ = nullptr;
};

}  // namespace rv::rtc
