// The relay's side of ICE in lite mode: it sends no checks, it answers the browser's.
// Only a check that carries our ufrag pair, a valid MESSAGE-INTEGRITY under our password
// and a valid FINGERPRINT is answered; only such a check can make an address usable or
// move the media address. Consent freshness (RFC 7675): a call whose checks stop for
// 30 seconds has expired, so its owner can end it.
#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "Bytes.h"
#include "Endpoint.h"

namespace rv::rtc {

class IceLite {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kConsentTimeout = std::chrono::seconds(30);
  // Addresses that passed a check; a browser offers only a handful of candidates.
  static constexpr std::size_t kMaxValidated = 8;

  IceLite(std::string localUfrag, std::string localPwd, std::string remoteUfrag, Clock::time_point now);

  // A STUN datagram from `from`; returns the answer to send back to `from`, or nothing
  // when the message is dropped.
  std::optional<Bytes> onStun(ByteView datagram, const Endpoint& from, Clock::time_point now);

  // Whether DTLS and SRTP from this address may be taken: it passed a check.
  bool validated(const Endpoint& from) const;
  // Where media goes: the nominated address, or before nomination the first checked one.
  std::optional<Endpoint> selected() const { return selected_; }
  bool nominated() const { return nominated_; }
  // No authenticated check from the selected address (or none at all) for 30 seconds.
  bool expired(Clock::time_point now) const { return now - lastConsent_ > kConsentTimeout; }

  const std::string& localUfrag() const { return localUfrag_; }
  const std::string& localPwd() const { return localPwd_; }

 private:
  std::string localUfrag_;
  std::string localPwd_;
  std::string remoteUfrag_;
  std::vector<Endpoint> validated_;
  std::optional<Endpoint> selected_;
  bool nominated_ = false;
  Clock::time_point lastConsent_;
};

}  // namespace rv::rtc
