#include "IceLite.h"

#include <algorithm>

#include "Stun.h"

namespace rv::rtc {

IceLite::IceLite(std::string localUfrag, std::string localPwd, std::string remoteUfrag, Clock::time_point now)
    : localUfrag_(std::move(localUfrag)),
      localPwd_(std::move(localPwd)),
      remoteUfrag_(std::move(remoteUfrag)),
      lastConsent_(now) {}

bool IceLite::validated(const Endpoint& from) const {
  return std::find(validated_.begin(), validated_.end(), from) != validated_.end();
}

std::optional<Bytes> IceLite::onStun(ByteView datagram, const Endpoint& from, Clock::time_point now) {
  StunRead r = readStun(datagram);
  if (r.status != StunStatus::Message) return std::nullopt;
  const StunMessage& m = r.message;
  // Indications (the browser's keep-alives) and answers need no reply from a lite agent.
  if (m.type != kBindingRequest) return std::nullopt;
  if (m.username != localUfrag_ + ":" + remoteUfrag_) return std::nullopt;
  if (!stunFingerprintOk(datagram, m) || !stunIntegrityOk(datagram, m, localPwd_)) return std::nullopt;
  // A lite agent is always controlled; a peer that claims the same role is in conflict.
  if (!m.iceControlling) {
    return StunWriter(kBindingError, m.txid).errorCode(487, "Role Conflict").finish(localPwd_);
  }

  if (!validated(from)) {
    if (validated_.size() == kMaxValidated) {
      // The oldest address goes, never the one media flows on.
      auto old = validated_.begin();
      if (selected_ && *old == *selected_) ++old;
      validated_.erase(old);
    }
    validated_.push_back(from);
  }
  if (m.useCandidate && (!nominated_ || !(selected_ == from))) {
    selected_ = from;
    nominated_ = true;
  } else if (!selected_) {
    selected_ = from;
  }
  if (selected_ == from) lastConsent_ = now;
  return StunWriter(kBindingSuccess, m.txid).xorMapped(from).finish(localPwd_);
}

}  // namespace rv::rtc
