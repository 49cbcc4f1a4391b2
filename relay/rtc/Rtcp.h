// RTCP (RFC 3550, 4585, 5104) as the browser sends it about the relay's streams: report
// blocks (loss), REMB (its bandwidth estimate), PLI and FIR (key picture requests) and
// generic NACKs; and the relay's sender reports.
#pragma once
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "Bytes.h"

namespace rv::rtc {

struct RtcpReport {
  std::uint32_t ssrc = 0;           // the stream the block is about
  std::uint8_t fractionLost = 0;    // in 256ths since the previous report
};

struct RtcpNews {
  std::vector<RtcpReport> reports;
  std::vector<std::uint32_t> keyRequests;                        // PLI or FIR, per media source
  std::vector<std::pair<std::uint32_t, std::uint16_t>> nacks;  // media source, lost sequence number
  std::optional<std::uint64_t> remb;                             // bit/s
};

enum class RtcpStatus { Malformed, Compound };

struct RtcpRead {
  RtcpStatus status = RtcpStatus::Malformed;
  RtcpNews news;
};

// One plain compound packet. Lists are bounded, so a hostile packet cannot grow them
// beyond its own size.
RtcpRead readRtcp(ByteView in);

// A sender report without report blocks. `ntp` is the 64-bit NTP time of `rtpTime`.
Bytes senderReport(std::uint32_t ssrc, std::uint64_t ntp, std::uint32_t rtpTime, std::uint32_t packets,
                   std::uint32_t octets);

}  // namespace rv::rtc
