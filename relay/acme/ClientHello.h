// Readers of the two ClientHello extensions the handshake hook decides on: server_name
// (RFC 6066 section 3) and application_layer_protocol_negotiation (RFC 7301). Each takes
// an extension's body as OpenSSL hands it over and answers the value or "malformed".
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace rv::acme {

// The host_name entry, lowercased. Nothing when malformed or without a host_name.
std::optional<std::string> parseServerName(const unsigned char* data, size_t len);

// The offered protocol names in order. Nothing when malformed.
std::optional<std::vector<std::string>> parseAlpn(const unsigned char* data, size_t len);

}  // namespace rv::acme
