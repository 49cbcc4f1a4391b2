// The accounts service's answer to the relay's `me` call, turned into an account
// reference or the refusal text the agent is given.
#pragma once
#include <string>
#include <string_view>

namespace rv {

struct Authorisation {
  std::string account;  // the account reference, or "owner"
  std::string error;    // "wrong key", "not signed in", "accounts service unreachable"
  bool ok() const { return error.empty(); }
};

inline constexpr const char* kUnreachable = "accounts service unreachable";
inline constexpr const char* kNotSignedIn = "not signed in";
inline constexpr std::size_t kMeBodyLimit = 65536;

// Reads a reply: ok true and account.ref give the account. A server error (5xx) whose
// body is not JSON is an outage of the service, not a verdict on the token.
Authorisation readMeReply(unsigned status, std::string_view body);

}  // namespace rv
