/*
 * Wraps two libsrtp sessions, one for each direction, and works on packets in place. The
 * constructor gives each session its side's key and salt; the protect and unprotect methods check
 * the length, then go through apply, which handles buffer growth and the final size.
 */
#include "Srtp.h"

#include <srtp2/srtp.h>

#include <cstring>
#include <mutex>

namespace rv::rtc {

namespace {
srtp_ctx_t* makeSession(const std::uint8_t* key, const std::uint8_t* salt, srtp_ssrc_type_t direction) {
  static std::once_flag once;
  static bool initialised = false;
  // libsrtp is initialised once for the process; if that fails, every later call returns null as
  // well.
  std::call_once(once, [] { initialised = srtp_init() == srtp_err_status_ok; });
  if (!initialised) return nullptr;
  std::uint8_t master[30];
  std::memcpy(master, key, 16);
  std::memcpy(master + 16, salt, 14);
  srtp_policy_t policy;
  std::memset(&policy, 0, sizeof policy);
  srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
  srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
  policy.ssrc.type = direction;
  policy.key = master;
  policy.window_size = 1024;
  // Lets a resent packet go out again under its old sequence number.
  policy.allow_repeat_tx = 1;
  srtp_ctx_t* s = nullptr;
  if (srtp_create(&s, &policy) != srtp_err_status_ok) return nullptr;
  return s;
}

// Adds `room` first, since libsrtp writes its trailer behind the data. A 172-byte RTP packet
// leaves as 182 with the 10-byte tag; on failure the buffer is emptied.
template <typename F>
bool apply(Bytes& p, std::size_t room, F f) {
  int len = int(p.size());
  p.resize(p.size() + room);
  bool ok = f(p.data(), &len) == srtp_err_status_ok;
  p.resize(ok ? std::size_t(len) : 0);
  return ok;
}
}  // namespace

SrtpSession::SrtpSession(const SrtpKeys& k, bool server) {
  out_ = makeSession(server ? k.serverKey : k.clientKey, server ? k.serverSalt : k.clientSalt, ssrc_any_outbound);
  in_ = makeSession(server ? k.clientKey : k.serverKey, server ? k.clientSalt : k.serverSalt, ssrc_any_inbound);
}

SrtpSession::~SrtpSession() {
  if (out_) srtp_dealloc(out_);
  if (in_) srtp_dealloc(in_);
}

bool SrtpSession::protectRtp(Bytes& p) {
  return out_ && p.size() >= 12 &&
         apply(p, SRTP_MAX_TRAILER_LEN, [&](std::uint8_t* d, int* n) { return srtp_protect(out_, d, n); });
}

bool SrtpSession::protectRtcp(Bytes& p) {
  // SRTCP also appends a 4-byte index, hence the extra room.
  return out_ && p.size() >= 8 &&
         apply(p, SRTP_MAX_TRAILER_LEN + 4, [&](std::uint8_t* d, int* n) { return srtp_protect_rtcp(out_, d, n); });
}

bool SrtpSession::unprotectRtp(Bytes& p) {
  return in_ && p.size() >= 12 && apply(p, 0, [&](std::uint8_t* d, int* n) { return srtp_unprotect(in_, d, n); });
}

bool SrtpSession::unprotectRtcp(Bytes& p) {
  return in_ && p.size() >= 8 &&
         apply(p, 0, [&](std::uint8_t* d, int* n) { return srtp_unprotect_rtcp(in_, d, n); });
}

}  // namespace rv::rtc
