// A transport address of one candidate pair's remote side: IPv4 only, since the relay
// gathers IPv4 candidates only. `conn` tells TCP connections apart (0 for UDP).
#pragma once
#include <array>
#include <cstdint>
#include <string>

namespace rv::rtc {

struct Endpoint {
  std::array<std::uint8_t, 4> ip{};
  std::uint16_t port = 0;
  bool tcp = false;
  std::uint64_t conn = 0;

  bool operator==(const Endpoint&) const = default;
  std::string text() const {
    return std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." +
           std::to_string(ip[3]) + ":" + std::to_string(port) + (tcp ? "/tcp" : "/udp");
  }
};

}  // namespace rv::rtc
