// RTP headers, the sending history, RTCP news and H.264 packetization.
#include <gtest/gtest.h>

#include "H264Packetizer.h"
#include "Rtcp.h"
#include "Rtp.h"

using namespace rv::rtc;

// Checks the packet code on hand-written bytes, with no sockets, keys or clock. Reading is tried
// on valid packets and on ones whose own length fields point past their end. Writing is checked by
// reading the result back or by comparing single bytes with the wire layout. The H.264 tests build
// Annex B pictures with `annexB()` and `nal()`, and split or packetize them.
TEST(Rtp, ReaderStepsOverCsrcsExtensionAndPadding) {
  struct Case {
    const char* name;
    Bytes in;
    bool ok;
    std::size_t payload;
  };
  // 0xEF is the marker bit (0x80) plus payload type 111, and the timestamp bytes 0x03C0 are 960.
  Bytes plain = {0x80, 0xEF, 0x12, 0x34, 0, 0, 0x03, 0xC0, 0xDE, 0xAD, 0xBE, 0xEF, 'o', 'p', 'u', 's'};
  // 0x90 sets the extension bit. The extension has a 4-byte header whose length field counts
  // 32-bit words, here 1, so 8 bytes are skipped and 3 are left as payload.
  Bytes ext = {0x90, 111, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0xBE, 0xDE, 0, 1, 0x10, 0xAA, 0, 0, 7, 7, 7};
  // The low four bits of 0x82 count two CSRCs of 4 bytes each, which leaves one payload byte.
  Bytes csrc = {0x82, 111, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 2, 2, 2, 2, 9};
  // 0xA0 sets the padding bit. The last byte counts the padding including itself: 5 bytes follow
  // the header, 3 are padding, 2 are payload.
  Bytes padded = {0xA0, 111, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 5, 5, 0, 0, 3};
  // Claims 9 bytes of padding where only 2 bytes follow the header.
  Bytes badPad = {0xA0, 111, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 5, 9};
  // The extension claims 9 words, 36 bytes, and only 4 are there.
  Bytes extOverrun = {0x90, 111, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0xBE, 0xDE, 0, 9, 1, 2, 3, 4};
  const Case cases[] = {
      {"plain", plain, true, 4},
      {"one-byte extension", ext, true, 3},
      {"two CSRCs", csrc, true, 1},
      {"padding", padded, true, 2},
      {"padding longer than payload", badPad, false, 0},
      {"extension overruns", extOverrun, false, 0},
      {"version 1", Bytes{0x40, 111, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}, false, 0},
      {"short", Bytes(11, 0x80), false, 0},
  };
  for (const auto& c : cases) {
    RtpRead r = readRtp(c.in);
    ASSERT_EQ(r.status == RtpStatus::Packet, c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(r.packet.payload.size(), c.payload) << c.name;
    }
  }
  RtpRead r = readRtp(plain);
  EXPECT_TRUE(r.packet.marker);
  EXPECT_EQ(r.packet.pt, 111);
  EXPECT_EQ(r.packet.seq, 0x1234);
  EXPECT_EQ(r.packet.timestamp, 960u);
  EXPECT_EQ(r.packet.ssrc, 0xDEADBEEFu);
}

// Sequence numbers are compared on a circle of 65536: 0 is one step after 65535 and so newer,
// while 40000 is 39900 steps after 100, more than 32768, and so older. An equal number is not
// newer.
TEST(Rtp, SequenceComparisonWraps) {
  EXPECT_TRUE(seqNewer(1, 0));
  EXPECT_TRUE(seqNewer(0, 65535));
  EXPECT_FALSE(seqNewer(5, 5));
  EXPECT_FALSE(seqNewer(65535, 0));
  EXPECT_FALSE(seqNewer(40000, 100));  // more than half the circle ahead counts as old
}

TEST(Rtp, StreamNumbersPacketsAndKeepsThemForResending) {
  // Starts two numbers before the wrap, so the third packet gets sequence number 0, and at
  // timestamp 1000, so a step of 3000 gives 4000.
  RtpStream s(0x1111, 116, 90000, 65534, 1000);
  Bytes a = s.packet(Bytes{1, 2}, false, 0);
  Bytes b = s.packet(Bytes{3}, true, 0);
  Bytes c = s.packet(Bytes{4}, true, 3000);
  RtpRead rc = readRtp(c);
  EXPECT_EQ(readRtp(a).packet.seq, 65534);
  EXPECT_EQ(readRtp(b).packet.seq, 65535);
  EXPECT_EQ(rc.packet.seq, 0);  // wraps
  EXPECT_EQ(rc.packet.timestamp, 4000u);
  EXPECT_EQ(rc.packet.pt, 116);
  EXPECT_EQ(s.resend(65535), b);
  // Number 1 has not been sent yet, so there is nothing to resend.
  EXPECT_FALSE(s.resend(1));
  for (std::size_t i = 0; i < RtpStream::kHistory; ++i) s.packet(Bytes{9}, false, 0);
  EXPECT_FALSE(s.resend(0));  // overwritten by a newer packet with the same slot
  // The resend above is not counted as a packet.
  EXPECT_EQ(s.packets(), 3 + RtpStream::kHistory);
}

TEST(Rtcp, ReadsWhatTheBrowserSendsAboutOurStreams) {
  // RR with one block (loss 64/256) + REMB 1.5 Mbit/s + PLI + FIR + NACK with a bitmask.
  Bytes rr = {0x81, 201, 0, 7, 0, 0, 0, 1, 0, 0, 0x22, 0x22, 64, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  std::uint64_t bps = 1500000;
  int exp = 0;
  while ((bps >> exp) > 0x3FFFF) ++exp;
  // 1500000 needs three halvings to fit the 18-bit mantissa, giving exponent 3 and mantissa
  // 187500. The top two mantissa bits share a byte with the exponent.
  std::uint32_t mant = std::uint32_t(bps >> exp);
  Bytes remb = {0x8F, 206, 0, 5, 0, 0, 0, 1, 0, 0, 0, 0, 'R', 'E', 'M', 'B', 1,
                std::uint8_t((exp << 2) | (mant >> 16)), std::uint8_t(mant >> 8), std::uint8_t(mant),
                0, 0, 0x22, 0x22};
  Bytes pli = {0x81, 206, 0, 2, 0, 0, 0, 1, 0, 0, 0x33, 0x33};
  // A FIR names its target in the entry (0x4444) and leaves the media SSRC in the header at 0,
  // unlike the PLI above.
  Bytes fir = {0x84, 206, 0, 4, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0x44, 0x44, 7, 0, 0, 0};
  // The first lost packet is 0x0100, or 256. Bit n of the mask stands for the packet n + 1 later,
  // so 5 (bits 0 and 2) adds 257 and 259.
  Bytes nack = {0x81, 205, 0, 3, 0, 0, 0, 1, 0, 0, 0x22, 0x22, 0x01, 0x00, 0x00, 0x05};
  Bytes all;
  for (const Bytes* p : {&rr, &remb, &pli, &fir, &nack}) all.insert(all.end(), p->begin(), p->end());
  RtcpRead r = readRtcp(all);
  ASSERT_EQ(r.status, RtcpStatus::Compound);
  ASSERT_EQ(r.news.reports.size(), 1u);
  EXPECT_EQ(r.news.reports[0].ssrc, 0x2222u);
  EXPECT_EQ(r.news.reports[0].fractionLost, 64);
  ASSERT_TRUE(r.news.remb);
  EXPECT_NEAR(double(*r.news.remb), 1500000.0, 1500000.0 / 65536);
  EXPECT_EQ(r.news.keyRequests, (std::vector<std::uint32_t>{0x3333, 0x4444}));
  using N = std::pair<std::uint32_t, std::uint16_t>;
  EXPECT_EQ(r.news.nacks, (std::vector<N>{{0x2222, 256}, {0x2222, 257}, {0x2222, 259}}));
}

TEST(Rtcp, MalformedCompoundsAreRefused) {
  // The first case is empty, and the last is a complete 8-byte packet followed by one stray byte.
  // One bad part refuses the whole compound.
  const Bytes cases[] = {
      {},
      {0x80, 201, 0, 9, 0, 0, 0, 1},  // length beyond the packet
      {0x40, 201, 0, 1, 0, 0, 0, 1},  // version 1
      {0x80, 201, 0, 1, 0, 0, 0, 1, 0x80},
  };
  for (const auto& c : cases) EXPECT_EQ(readRtcp(c).status, RtcpStatus::Malformed);
  // Exponent 63 with a full mantissa does not fit 64 bits; the reader must give the largest value
  // and not a wrapped, small one.
  Bytes huge = {0x8F, 206, 0, 4, 0, 0, 0, 1, 0, 0, 0, 0, 'R', 'E', 'M', 'B', 1, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(readRtcp(huge).news.remb, UINT64_MAX);
}

TEST(Rtcp, SenderReportLayout) {
  Bytes sr = senderReport(0xAABBCCDD, 0x0102030405060708ull, 90000, 10, 1000);
  ASSERT_EQ(sr.size(), 28u);
  EXPECT_EQ(sr[1], 200);
  // The length field counts 32-bit words minus one: 28 bytes are 7 words, so 6.
  EXPECT_EQ(be16(&sr[2]), 6);
  EXPECT_EQ(be32(&sr[4]), 0xAABBCCDDu);
  EXPECT_EQ(be32(&sr[8]), 0x01020304u);
  EXPECT_EQ(be32(&sr[20]), 10u);
  EXPECT_EQ(readRtcp(sr).status, RtcpStatus::Compound);
}

namespace {
Bytes annexB(std::initializer_list<Bytes> nals, bool longCodes = true) {
  Bytes au;
  for (const auto& n : nals) {
    // The extra zero turns the 3-byte start code into the 4-byte form.
    if (longCodes) au.push_back(0);
    au.insert(au.end(), {0, 0, 1});
    au.insert(au.end(), n.begin(), n.end());
  }
  return au;
}
// `size` includes the header byte, so it must be at least 1. The 0xAB filling can never look like
// a start code.
Bytes nal(std::uint8_t header, std::size_t size) {
  Bytes n(size, 0xAB);
  n[0] = header;
  return n;
}
}  // namespace

TEST(H264, SplitsAnnexBWithEitherStartCode) {
  Bytes au = annexB({nal(0x67, 10), nal(0x68, 4)});
  Bytes shortCodes = annexB({nal(0x65, 5)}, false);
  au.insert(au.end(), shortCodes.begin(), shortCodes.end());
  auto nals = splitAnnexB(au);
  ASSERT_EQ(nals.size(), 3u);
  // Exactly 10 shows that the leading zero of the next 4-byte start code is not counted as part of
  // this NAL.
  EXPECT_EQ(nals[0].size(), 10u);
  EXPECT_EQ(nals[1].size(), 4u);
  EXPECT_EQ(nals[2].size(), 5u);
  EXPECT_TRUE(splitAnnexB(Bytes{1, 2, 3}).empty());
}

TEST(H264, KeyPictureBecomesStapAThenFuA) {
  Bytes idr = nal(0x65, 2500);
  // The access unit delimiter (0x09) goes in but is not among the payloads; the first one holds
  // only the SPS and the PPS.
  auto payloads = packetizeH264(annexB({nal(0x09, 2), nal(0x67, 12), nal(0x68, 4), idr}), 1000);
  // STAP-A(SPS, PPS), then 2499 bytes after the NAL header in 998-byte fragments: 3.
  ASSERT_EQ(payloads.size(), 4u);
  EXPECT_EQ(payloads[0][0], 24 | 0x60);
  // One STAP-A header byte, then a 2-byte length before each NAL: 1 + 2 + 12 + 2 + 4 = 21.
  EXPECT_EQ(payloads[0].size(), 1u + 2 + 12 + 2 + 4);
  EXPECT_EQ(be16(&payloads[0][1]), 12);
  // FU-A does not carry the NAL header whole: its upper bits are in the first byte of each
  // fragment and its type in the second. The receiver puts 0x65 back, then joins the fragments
  // without those 2 bytes: 998 + 998 + 503 = 2499.
  Bytes rebuilt = {0x65};
  for (std::size_t i = 1; i < 4; ++i) {
    const Bytes& fu = payloads[i];
    EXPECT_LE(fu.size(), 1000u);
    EXPECT_EQ(fu[0], 0x60 | 28);
    EXPECT_EQ(fu[1] & 0x1F, 5);
    EXPECT_EQ((fu[1] & 0x80) != 0, i == 1) << "start bit";
    EXPECT_EQ((fu[1] & 0x40) != 0, i == 3) << "end bit";
    rebuilt.insert(rebuilt.end(), fu.begin() + 2, fu.end());
  }
  EXPECT_EQ(rebuilt, idr);
}

// A NAL that fits the limit is sent as it is, without a wrapper.
TEST(H264, SmallDeltaGoesAlone) {
  Bytes p = nal(0x41, 300);
  auto payloads = packetizeH264(annexB({p}), 1000);
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_EQ(payloads[0], p);
  EXPECT_TRUE(packetizeH264(Bytes{}, 1000).empty());
}
