/*
 * Reads, checks and writes STUN messages. readStun validates the framing and records where the
 * integrity and fingerprint attributes start; stunIntegrityOk and stunFingerprintOk use those
 * offsets on the same bytes, so a message that was read is not yet a verified one. StunWriter
 * gathers attributes in one buffer, and finish closes it with the two checks in the order the
 * reader demands.
 */
#include "Stun.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/crypto.h>

#include <cstring>

namespace rv::rtc {

namespace {
constexpr std::uint32_t kFingerprintXor = 0x5354554e;

std::size_t pad4(std::size_t n) { return (n + 3) & ~std::size_t(3); }

std::uint64_t be64(const std::uint8_t* p) { return (std::uint64_t(be32(p)) << 32) | be32(p + 4); }

// The message as it was when the sender computed an attribute at `at` whose value is
// `valueLen` long: header length covering up to that attribute's end.
Bytes prefixWithLength(ByteView in, std::size_t at, std::size_t valueLen) {
  Bytes b(in.begin(), in.begin() + std::ptrdiff_t(at));
  // The length field leaves out the 20-byte header. For an integrity attribute at 60 it becomes 60
  // + 4 + 20 - 20 = 64, whatever follows in the real datagram.
  put16(&b[2], std::uint16_t(at + 4 + valueLen - kStunHeaderSize));
  return b;
}
}  // namespace

std::uint32_t crc32(ByteView data) {
  // Built on the first call and shared afterwards; each entry is the remainder of one byte, worked
  // out bit by bit.
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (std::uint8_t b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

StunRead readStun(ByteView in) {
  StunRead r;
  // RFC 7983: STUN starts with 0..3; the two top bits of the type are zero.
  if (in.size() < kStunHeaderSize || in[0] > 3 || be32(&in[4]) != kStunCookie) return r;
  // The cookie matched, so from here on each early return reports Malformed instead of NotStun.
  r.status = StunStatus::Malformed;
  std::size_t length = be16(&in[2]);
  if ((length & 3) != 0 || kStunHeaderSize + length != in.size()) return r;
  StunMessage& m = r.message;
  m.type = be16(&in[0]);
  std::memcpy(m.txid.data(), &in[8], 12);
  std::size_t at = kStunHeaderSize;
  while (at < in.size()) {
    if (in.size() - at < 4) return r;
    std::uint16_t type = be16(&in[at]);
    std::size_t len = be16(&in[at + 2]);
    // Compared by subtraction from what is left, after the check for 4 header bytes, so the
    // difference cannot wrap below zero.
    if (in.size() - at - 4 < len) return r;
    const std::uint8_t* v = &in[at + 4];
    // Zero can mean absent because attributes start at offset 20 or later.
    if (m.fingerprintAt != 0) return r;  // nothing may follow FINGERPRINT
    if (m.integrityAt != 0 && type != kAttrFingerprint) return r;
    switch (type) {
      case kAttrUsername:
        if (len > 513) return r;
        m.username.assign(reinterpret_cast<const char*>(v), len);
        break;
      case kAttrIntegrity:
        if (len != 20) return r;
        m.integrityAt = at;
        break;
      case kAttrFingerprint:
        if (len != 4) return r;
        m.fingerprintAt = at;
        break;
      case kAttrPriority:
        if (len != 4) return r;
        m.priority = be32(v);
        break;
      case kAttrUseCandidate:
        if (len != 0) return r;
        m.useCandidate = true;
        break;
      case kAttrIceControlling:
      case kAttrIceControlled:
        if (len != 8) return r;
        (type == kAttrIceControlling ? m.iceControlling : m.iceControlled) = be64(v);
        break;
      case kAttrErrorCode:
        if (len < 4) return r;
        // The hundreds and the rest travel apart: 4 and 87 give 487.
        m.errorCode = (v[2] & 7) * 100 + v[3];
        break;
      case kAttrXorMapped: {
        if (len < 8 || v[1] != 1) break;  // IPv6 mapped addresses are not ours to use
        Endpoint e;
        // The port is masked with the upper half of the cookie and the address with all of it; the
        // same XOR undoes the mask.
        e.port = std::uint16_t(be16(&v[2]) ^ (kStunCookie >> 16));
        std::uint32_t ip = be32(&v[4]) ^ kStunCookie;
        put32(e.ip.data(), ip);
        m.xorMapped = e;
        break;
      }
      default:
        break;  // unknown comprehension-optional or -required attributes are skipped
    }
    // The length field does not count padding: a 5-byte value takes 4 + 8 = 12 bytes.
    at += 4 + pad4(len);
    if (at > in.size()) return r;
  }
  r.status = StunStatus::Message;
  return r;
}

bool stunIntegrityOk(ByteView in, const StunMessage& m, std::string_view key) {
  // 24 is the 4-byte attribute header plus the 20-byte HMAC.
  if (m.integrityAt == 0 || m.integrityAt + 24 > in.size()) return false;
  Bytes prefix = prefixWithLength(in, m.integrityAt, 20);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  if (HMAC(EVP_sha1(), key.data(), int(key.size()), prefix.data(), prefix.size(), mac, &macLen) == nullptr ||
      macLen != 20)
    return false;
  // Compares in constant time, so the duration does not tell how many bytes matched.
  return CRYPTO_memcmp(mac, &in[m.integrityAt + 4], 20) == 0;
}

bool stunFingerprintOk(ByteView in, const StunMessage& m) {
  if (m.fingerprintAt == 0 || m.fingerprintAt + 8 > in.size()) return false;
  Bytes prefix = prefixWithLength(in, m.fingerprintAt, 4);
  return (crc32(prefix) ^ kFingerprintXor) == be32(&in[m.fingerprintAt + 4]);
}

StunWriter::StunWriter(std::uint16_t type, const TransactionId& txid) {
  out_.resize(kStunHeaderSize);
  put16(&out_[0], type);
  put32(&out_[4], kStunCookie);
  std::memcpy(&out_[8], txid.data(), 12);
}

StunWriter& StunWriter::attr(std::uint16_t type, ByteView value) {
  append16(out_, type);
  append16(out_, std::uint16_t(value.size()));
  out_.insert(out_.end(), value.begin(), value.end());
  // Padding the whole buffer pads the value, as the header and each earlier attribute end on a
  // multiple of four.
  out_.resize(pad4(out_.size()), 0);
  return *this;
}

StunWriter& StunWriter::username(std::string_view name) {
  return attr(kAttrUsername, ByteView(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
}

StunWriter& StunWriter::priority(std::uint32_t p) {
  std::uint8_t v[4];
  put32(v, p);
  return attr(kAttrPriority, v);
}

StunWriter& StunWriter::useCandidate() { return attr(kAttrUseCandidate, {}); }

StunWriter& StunWriter::iceControlling(std::uint64_t t) {
  std::uint8_t v[8];
  put32(v, std::uint32_t(t >> 32));
  put32(v + 4, std::uint32_t(t));
  return attr(kAttrIceControlling, v);
}

StunWriter& StunWriter::iceControlled(std::uint64_t t) {
  std::uint8_t v[8];
  put32(v, std::uint32_t(t >> 32));
  put32(v + 4, std::uint32_t(t));
  return attr(kAttrIceControlled, v);
}

StunWriter& StunWriter::xorMapped(const Endpoint& e) {
  // The second byte is the address family, 1 for IPv4. Port 0x1388 is written as 0x1388 ^ 0x2112 =
  // 0x329A.
  std::uint8_t v[8] = {0, 1};
  put16(&v[2], std::uint16_t(e.port ^ (kStunCookie >> 16)));
  put32(&v[4], be32(e.ip.data()) ^ kStunCookie);
  return attr(kAttrXorMapped, v);
}

StunWriter& StunWriter::errorCode(int code, std::string_view reason) {
  Bytes v = {0, 0, std::uint8_t(code / 100), std::uint8_t(code % 100)};
  v.insert(v.end(), reason.begin(), reason.end());
  return attr(kAttrErrorCode, v);
}

void StunWriter::setLength(std::size_t bodyBytes) { put16(&out_[2], std::uint16_t(bodyBytes)); }

Bytes StunWriter::finish(std::string_view key) {
  if (!key.empty()) {
    // The length must already count the 24 bytes of the integrity attribute when the HMAC is
    // taken, and the 8 of the fingerprint when the CRC is. With no other attributes and a key it
    // is first 24, then 32.
    setLength(out_.size() + 24 - kStunHeaderSize);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macLen = 0;
    HMAC(EVP_sha1(), key.data(), int(key.size()), out_.data(), out_.size(), mac, &macLen);
    attr(kAttrIntegrity, ByteView(mac, 20));
  }
  setLength(out_.size() + 8 - kStunHeaderSize);
  std::uint8_t fp[4];
  put32(fp, crc32(out_) ^ kFingerprintXor);
  attr(kAttrFingerprint, fp);
  // Moves the buffer out, so a writer serves for one message.
  return std::move(out_);
}

}  // namespace rv::rtc
