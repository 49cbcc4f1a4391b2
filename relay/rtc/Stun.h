// STUN (RFC 5389) as ICE uses it: binding requests and answers with USERNAME,
// MESSAGE-INTEGRITY (HMAC-SHA1 over the short-term password), FINGERPRINT, PRIORITY,
// USE-CANDIDATE, the ICE role attributes and XOR-MAPPED-ADDRESS. Pure byte work.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Bytes.h"
#include "Endpoint.h"

namespace rv::rtc {

enum StunType : std::uint16_t {
  kBindingRequest = 0x0001,
  kBindingIndication = 0x0011,
  kBindingSuccess = 0x0101,
  kBindingError = 0x0111,
};

enum StunAttr : std::uint16_t {
  kAttrUsername = 0x0006,
  kAttrIntegrity = 0x0008,
  kAttrErrorCode = 0x0009,
  kAttrXorMapped = 0x0020,
  kAttrPriority = 0x0024,
  kAttrUseCandidate = 0x0025,
  kAttrFingerprint = 0x8028,
  kAttrIceControlled = 0x8029,
  kAttrIceControlling = 0x802A,
};

constexpr std::uint32_t kStunCookie = 0x2112A442;
constexpr std::size_t kStunHeaderSize = 20;

using TransactionId = std::array<std::uint8_t, 12>;

struct StunMessage {
  std::uint16_t type = 0;
  TransactionId txid{};
  std::string username;
  std::optional<std::uint32_t> priority;
  bool useCandidate = false;
  std::optional<std::uint64_t> iceControlling;  // tie-breaker
  std::optional<std::uint64_t> iceControlled;
  std::optional<Endpoint> xorMapped;
  int errorCode = 0;
  // Where MESSAGE-INTEGRITY and FINGERPRINT start in the datagram (0: absent).
  std::size_t integrityAt = 0;
  std::size_t fingerprintAt = 0;
};

enum class StunStatus { NotStun, Malformed, Message };

struct StunRead {
  StunStatus status = StunStatus::NotStun;
  StunMessage message;
};

// Reads one whole STUN datagram (or one ICE-TCP frame). Attributes after FINGERPRINT,
// or after MESSAGE-INTEGRITY other than FINGERPRINT, make it malformed.
StunRead readStun(ByteView in);

// The checks every ICE agent owes: the HMAC over the message up to MESSAGE-INTEGRITY
// with `key`, and the CRC-32 up to FINGERPRINT. Both false when the attribute is absent.
bool stunIntegrityOk(ByteView in, const StunMessage& m, std::string_view key);
bool stunFingerprintOk(ByteView in, const StunMessage& m);

// Builds a message attribute by attribute; finish() adds MESSAGE-INTEGRITY (when
// `key` is not empty) and FINGERPRINT, keeping the header length right for each.
class StunWriter {
 public:
  StunWriter(std::uint16_t type, const TransactionId& txid);
  StunWriter& attr(std::uint16_t type, ByteView value);
  StunWriter& username(std::string_view name);
  StunWriter& priority(std::uint32_t p);
  StunWriter& useCandidate();
  StunWriter& iceControlling(std::uint64_t tieBreaker);
  StunWriter& iceControlled(std::uint64_t tieBreaker);
  StunWriter& xorMapped(const Endpoint& e);
  StunWriter& errorCode(int code, std::string_view reason);
  Bytes finish(std::string_view key);

 private:
  void setLength(std::size_t bodyBytes);
  Bytes out_;
};

// CRC-32 (IEEE, as zlib and FINGERPRINT use it).
std::uint32_t crc32(ByteView data);

}  // namespace rv::rtc
