/*
 * Reads compound RTCP packets into one list of news and builds sender reports. readRtcp walks the
 * packets by their length fields and collects from each type it knows. The status becomes Compound
 * only when the walk ends exactly at the end of the input; on an earlier return, news may already
 * hold entries from the packets before the bad one, so callers must look at the status first.
 */
#include "Rtcp.h"

namespace rv::rtc {

namespace {
enum : std::uint8_t { kSR = 200, kRR = 201, kRTPFB = 205, kPSFB = 206 };
enum : std::uint8_t { kNack = 1, kPli = 1, kFir = 4, kAfb = 15 };

void readBlocks(ByteView body, int count, RtcpNews& n) {
  // The count comes from the packet, so the size is checked as well: a count of 3 with 50 bytes
  // gives two blocks, as a third would need 72.
  for (int i = 0; i < count && body.size() >= std::size_t(24 * (i + 1)); ++i) {
    const std::uint8_t* b = &body[std::size_t(24 * i)];
    n.reports.push_back({be32(b), b[4]});
  }
}
}  // namespace

RtcpRead readRtcp(ByteView in) {
  RtcpRead r;
  RtcpNews& n = r.news;
  if (in.size() < 4) return r;
  std::size_t at = 0;
  while (at < in.size()) {
    if (in.size() - at < 4 || (in[at] >> 6) != 2) return r;
    // These five bits are the number of report blocks in SR and RR, but the feedback format in the
    // RTPFB and PSFB types.
    int count = in[at] & 0x1F;
    std::uint8_t type = in[at + 1];
    // The field holds the length in 32-bit words minus one, so 6 means 28 bytes.
    std::size_t len = (std::size_t(be16(&in[at + 2])) + 1) * 4;
    if (in.size() - at < len) return r;
    ByteView pkt = in.subspan(at, len);
    at += len;
    switch (type) {
      case kSR:
        if (pkt.size() >= 28) readBlocks(pkt.subspan(28), count, n);
        break;
      case kRR:
        if (pkt.size() >= 8) readBlocks(pkt.subspan(8), count, n);
        break;
      case kRTPFB:
        if (count == kNack && pkt.size() >= 12) {
          std::uint32_t media = be32(&pkt[8]);
          for (std::size_t f = 12; f + 4 <= pkt.size(); f += 4) {
            std::uint16_t pid = be16(&pkt[f]);
            std::uint16_t blp = be16(&pkt[f + 2]);
            n.nacks.emplace_back(media, pid);
            // Bit 0 stands for the number after pid: pid 100 with blp 0x0005 reports 100, 101 and
            // 103. The cast wraps, so the number after 65535 is 0.
            for (int bit = 0; bit < 16; ++bit)
              if (blp & (1 << bit)) n.nacks.emplace_back(media, std::uint16_t(pid + bit + 1));
          }
        }
        break;
      case kPSFB:
        if (pkt.size() < 12) break;
        if (count == kPli) {
          n.keyRequests.push_back(be32(&pkt[8]));
        } else if (count == kFir) {
          // FIR names its targets in entries of 8 bytes after the (unused) media source.
          for (std::size_t f = 12; f + 8 <= pkt.size(); f += 8) n.keyRequests.push_back(be32(&pkt[f]));
        } else if (count == kAfb && pkt.size() >= 20 && pkt[12] == 'R' && pkt[13] == 'E' && pkt[14] == 'M' &&
                   pkt[15] == 'B') {
          // 18 mantissa bits shifted by 46 just fill 64, hence the limit below. An exponent of 2
          // with a mantissa of 196608 gives 786432 bit/s.
          std::uint32_t exp = pkt[17] >> 2;
          std::uint64_t mantissa = ((std::uint64_t(pkt[17]) & 3) << 16) | be16(&pkt[18]);
          // 18-bit mantissa shifted by up to 63 bits: keep the value representable.
          n.remb = exp > 46 ? UINT64_MAX : mantissa << exp;
        }
        break;
      default:
        break;  // SDES, BYE, XR and others carry nothing the relay uses
    }
  }
  r.status = RtcpStatus::Compound;
  return r;
}

Bytes senderReport(std::uint32_t ssrc, std::uint64_t ntp, std::uint32_t rtpTime, std::uint32_t packets,
                   std::uint32_t octets) {
  // Version 2 with no report blocks; the 6 matches the 28 bytes built here.
  Bytes b = {0x80, kSR, 0, 6};
  append32(b, ssrc);
  append32(b, std::uint32_t(ntp >> 32));
  append32(b, std::uint32_t(ntp));
  append32(b, rtpTime);
  append32(b, packets);
  append32(b, octets);
  return b;
}

}  // namespace rv::rtc
