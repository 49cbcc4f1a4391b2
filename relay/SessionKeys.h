// Session identifiers and secret comparisons of the relay.
#pragma once
#include <string>
#include <string_view>

namespace rv {

// The first 16 lowercase hex characters of HMAC-SHA-256(idSecret, account).
std::string idFor(std::string_view idSecret, std::string_view account);

// Equal length, then every byte compared without stopping early. An empty `expected`
// (no key configured) never matches.
bool keyEquals(std::string_view given, std::string_view expected);

// Lowercase hex of n secure random bytes; empty when the system has none to give.
std::string randomHex(std::size_t n);

}  // namespace rv
