// STUN reader/writer, ICE lite and the port's demultiplexing.
#include <gtest/gtest.h>

#include "Demux.h"
#include "IceLite.h"
#include "Stun.h"

using namespace rv::rtc;
using namespace std::chrono_literals;

namespace {
// Two hex digits make one byte; hi holds the first of a pair, or -1 when none is pending. Other
// characters are skipped, so blanks may separate bytes, and an odd last digit is dropped.
Bytes hex(const char* s) {
  Bytes b;
  int hi = -1;
  for (; *s; ++s) {
    int v = std::isxdigit(static_cast<unsigned char>(*s)) ? std::stoi(std::string(1, *s), nullptr, 16) : -1;
    if (v < 0) continue;
    if (hi < 0) hi = v;
    else b.push_back(std::uint8_t(hi * 16 + v)), hi = -1;
  }
  return b;
}

// RFC 5769 2.1: a request with SOFTWARE, PRIORITY, ICE-CONTROLLED, USERNAME, integrity, fingerprint.
const Bytes kRfcRequest = hex(
    "000100582112a442b7e7a701bc34d686fa87dfae802200105354554e207465737420636c69656e74"
    "002400046e0001ff80290008932ff9b151263b36000600096576746a3a68367659202020"
    "000800149aeaa70cbfd8cb56781ef2b5b2d3f249c1b571a280280004e57a3bcf");
// RFC 5769 2.2: the answer with XOR-MAPPED-ADDRESS 192.0.2.1:32853.
const Bytes kRfcResponse = hex(
    "0101003c2112a442b7e7a701bc34d686fa87dfae8022000b7465737420766563746f7220"
    "002000080001a147e112a643000800142b91f599fd9e90c38c7489f92af9ba53f06be7d7"
    "80280004c07d4c96");
const char* kRfcPassword = "VOgYmcXo6WrTqBz/QlBxDz";
}  // namespace

TEST(Stun, ReadsAndVerifiesTheRfcSamples) {
  StunRead req = readStun(kRfcRequest);
  ASSERT_EQ(req.status, StunStatus::Message);
  EXPECT_EQ(req.message.type, kBindingRequest);
  EXPECT_EQ(req.message.username, "evtj:h6vY");
  EXPECT_EQ(req.message.priority, 0x6e0001ffu);
  EXPECT_EQ(req.message.iceControlled, 0x932ff9b151263b36ull);
  EXPECT_TRUE(stunIntegrityOk(kRfcRequest, req.message, kRfcPassword));
  EXPECT_FALSE(stunIntegrityOk(kRfcRequest, req.message, "wrong"));
  EXPECT_TRUE(stunFingerprintOk(kRfcRequest, req.message));

  StunRead res = readStun(kRfcResponse);
  ASSERT_EQ(res.status, StunStatus::Message);
  ASSERT_TRUE(res.message.xorMapped);
  // Port and address are stored XORed with the magic cookie 0x2112a442: 0xa147 ^ 0x2112 = 0x8055 =
  // 32853, and 0xe112a643 ^ 0x2112a442 = 0xc0000201 = 192.0.2.1.
  EXPECT_EQ(res.message.xorMapped->text(), "192.0.2.1:32853/udp");
  EXPECT_TRUE(stunIntegrityOk(kRfcResponse, res.message, kRfcPassword));
  EXPECT_TRUE(stunFingerprintOk(kRfcResponse, res.message));
}

TEST(Stun, WriterMatchesTheRfcAnswer) {
  TransactionId tx;
  std::copy(kRfcResponse.begin() + 8, kRfcResponse.begin() + 20, tx.begin());
  Endpoint e{{192, 0, 2, 1}, 32853};
  Bytes soft = {'t', 'e', 's', 't', ' ', 'v', 'e', 'c', 't', 'o', 'r'};
  Bytes out = StunWriter(kBindingSuccess, tx).attr(0x8022, soft).xorMapped(e).finish(kRfcPassword);
  // The sample pads SOFTWARE with a blank where we pad with zero, so the integrity and
  // fingerprint values differ; up to them the bytes must agree.
  Bytes want = kRfcResponse;
  // Offset 35 is the one padding byte: 20 of message header, 4 of attribute header and 11 of text
  // fill offsets 0 to 34.
  want[35] = 0;
  StunRead r = readStun(out);
  ASSERT_EQ(r.status, StunStatus::Message);
  EXPECT_TRUE(stunIntegrityOk(out, r.message, kRfcPassword));
  EXPECT_TRUE(stunFingerprintOk(out, r.message));
  // 48 = 20 header + 16 SOFTWARE + 12 XOR-MAPPED-ADDRESS, so the comparison stops where the
  // integrity attribute starts. It includes the length field, so the attributes that follow must
  // have the same total size too.
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 48), Bytes(want.begin(), want.begin() + 48));
}

TEST(Stun, RejectsMalformedMessages) {
  struct Case {
    const char* name;
    Bytes in;
    StunStatus want;
  };
  Bytes shortLen = kRfcRequest;
  shortLen[3] -= 4;
  Bytes afterFp = kRfcRequest;
  afterFp.insert(afterFp.end(), {0x00, 0x24, 0x00, 0x04, 1, 2, 3, 4});
  // The length grows with the 8 added bytes, from 88 to 96, so the attribute order is the only
  // thing wrong.
  afterFp[3] += 8;
  Bytes attrOverrun = kRfcRequest;
  attrOverrun[22] = 0x7f;  // SOFTWARE claims more than is there
  Bytes rtp = hex("80 6f 00 01 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 00");
  const Case cases[] = {
      {"too short", Bytes(kRfcRequest.begin(), kRfcRequest.begin() + 19), StunStatus::NotStun},
      {"rtp first byte", rtp, StunStatus::NotStun},
      {"length disagrees", shortLen, StunStatus::Malformed},
      {"attribute after fingerprint", afterFp, StunStatus::Malformed},
      {"attribute overruns", attrOverrun, StunStatus::Malformed},
  };
  for (const auto& c : cases) EXPECT_EQ(readStun(c.in).status, c.want) << c.name;
}

namespace {
// A binding request as the browser sends it. The defaults pass IceLite's checks with the
// credentials used below, and tests change only the fields they are about. The username is the
// receiver's fragment, a colon, then the sender's.
struct Check {
  std::string username = "relayU:browserU";
  std::string password = "relay-password-0123456789";
  bool useCandidate = false;
  bool controlling = true;
  bool fingerprint = true;
  std::uint8_t txByte = 1;
  Bytes bytes() const {
    TransactionId tx{};
    tx.fill(txByte);
    StunWriter w(kBindingRequest, tx);
    w.username(username).priority(100);
    if (controlling) w.iceControlling(7);
    else w.iceControlled(7);
    if (useCandidate) w.useCandidate();
    Bytes b = w.finish(password);
    // The fingerprint is the last attribute, so flipping a bit in the last byte breaks it alone;
    // the integrity value comes before it and does not cover it.
    if (!fingerprint) b.back() ^= 1;
    return b;
  }
};

// Same host, different ports: an address that passed a check vouches for that port only.
const Endpoint kA{{198, 18, 0, 1}, 50000};
const Endpoint kB{{198, 18, 0, 1}, 50002};
}  // namespace

TEST(IceLite, AnswersOnlyAuthenticatedChecks) {
  struct Case {
    const char* name;
    Check check;
    bool answered;
    int error;
  };
  Check wrongUser;
  wrongUser.username = "other:browserU";
  Check wrongPassword;
  wrongPassword.password = "guess";
  Check badFingerprint;
  badFingerprint.fingerprint = false;
  Check controlled;
  controlled.controlling = false;
  // Failed authentication is met with silence, not an error reply. The role conflict does get a
  // reply, 487, because a lite agent stays controlled and the peer has to switch roles.
  const Case cases[] = {
      {"good check", Check{}, true, 0},
      {"foreign ufrag", wrongUser, false, 0},
      {"wrong password", wrongPassword, false, 0},
      {"broken fingerprint", badFingerprint, false, 0},
      {"peer also controlled", controlled, true, 487},
  };
  for (const auto& c : cases) {
    auto t0 = IceLite::Clock::time_point{};
    IceLite ice("relayU", "relay-password-0123456789", "browserU", t0);
    auto reply = ice.onStun(c.check.bytes(), kA, t0);
    ASSERT_EQ(reply.has_value(), c.answered) << c.name;
    // A 487 reply is an answer but validates no address; only a success does.
    EXPECT_EQ(ice.validated(kA), c.answered && c.error == 0) << c.name;
    if (!reply) continue;
    StunRead r = readStun(*reply);
    ASSERT_EQ(r.status, StunStatus::Message) << c.name;
    EXPECT_TRUE(stunIntegrityOk(*reply, r.message, "relay-password-0123456789")) << c.name;
    EXPECT_TRUE(stunFingerprintOk(*reply, r.message)) << c.name;
    EXPECT_EQ(r.message.errorCode, c.error) << c.name;
    if (c.error == 0) {
      EXPECT_EQ(r.message.type, kBindingSuccess);
      EXPECT_EQ(r.message.xorMapped, kA) << c.name;
    }
  }
}

TEST(IceLite, MediaAddressMovesOnlyOnAuthenticatedNomination) {
  auto t0 = IceLite::Clock::time_point{};
  IceLite ice("relayU", "relay-password-0123456789", "browserU", t0);
  ASSERT_TRUE(ice.onStun(Check{}.bytes(), kA, t0));
  // The first valid check already selects an address, so media has somewhere to go before any
  // nomination.
  EXPECT_EQ(ice.selected(), kA);
  EXPECT_FALSE(ice.nominated());

  Check forged;
  forged.useCandidate = true;
  forged.password = "guess";
  EXPECT_FALSE(ice.onStun(forged.bytes(), kB, t0));
  EXPECT_EQ(ice.selected(), kA);
  EXPECT_FALSE(ice.validated(kB));

  Check nominate;
  nominate.useCandidate = true;
  ASSERT_TRUE(ice.onStun(nominate.bytes(), kB, t0));
  EXPECT_EQ(ice.selected(), kB);
  EXPECT_TRUE(ice.nominated());
  // A plain check from the older address leaves the nomination alone.
  ASSERT_TRUE(ice.onStun(Check{}.bytes(), kA, t0));
  EXPECT_EQ(ice.selected(), kB);
}

TEST(IceLite, ConsentExpiresWhenChecksFromTheMediaAddressStop) {
  auto t0 = IceLite::Clock::time_point{};
  IceLite ice("relayU", "relay-password-0123456789", "browserU", t0);
  // With no check at all, time counts from the construction at t0: alive after 29 s, expired after
  // 31 s.
  EXPECT_FALSE(ice.expired(t0 + 29s));
  EXPECT_TRUE(ice.expired(t0 + 31s));  // no check ever came

  Check nominate;
  nominate.useCandidate = true;
  ASSERT_TRUE(ice.onStun(nominate.bytes(), kA, t0 + 20s));
  EXPECT_FALSE(ice.expired(t0 + 45s));
  // Checks on another address keep no consent for the one media flows on.
  ASSERT_TRUE(ice.onStun(Check{}.bytes(), kB, t0 + 40s));
  // The last check from kA was at 20 s, 31 s ago; had the one from kB at 40 s counted, only 11 s
  // would have passed.
  EXPECT_TRUE(ice.expired(t0 + 51s));
  ASSERT_TRUE(ice.onStun(Check{}.bytes(), kA, t0 + 51s));
  EXPECT_FALSE(ice.expired(t0 + 52s));
}

TEST(Demux, FirstByteTellsTheProtocol) {
  struct Case {
    Bytes in;
    PacketKind want;
  };
  // The first byte picks the family, and the rows probe the edges 3, 63, 64 and 192. From 0x80 to
  // 0xbf the second byte decides: 200 and 205 are RTCP types, while 0xe0 is 224, past the RTCP
  // range 192 to 223.
  const Case cases[] = {
      {{}, PacketKind::Other},
      {{0x00, 0x01}, PacketKind::Stun},
      {{0x03}, PacketKind::Stun},
      {{0x16, 0xfe, 0xfd}, PacketKind::Dtls},  // handshake
      {{0x3f}, PacketKind::Dtls},
      {{0x40}, PacketKind::Other},  // TURN channel range: not ours
      {{0x80, 0x6f}, PacketKind::Rtp},
      {{0x80, 0xc8}, PacketKind::Rtcp},  // sender report
      {{0x81, 0xcd}, PacketKind::Rtcp},  // transport feedback
      {{0x80, 0xe0}, PacketKind::Rtp},   // payload type 96 with the marker bit
      {{0xc0, 0x6f}, PacketKind::Other},
  };
  for (const auto& c : cases) EXPECT_EQ(classifyPacket(c.in), c.want) << int(c.in.empty() ? -1 : c.in[0]);
}

TEST(Demux, TcpFramesSplitAcrossReads) {
  Bytes stream = tcpFrame(Bytes{1, 2, 3});
  Bytes second = tcpFrame(Bytes(300, 9));
  stream.insert(stream.end(), second.begin(), second.end());
  // One byte is half of the two-byte length. Four bytes hold the length 3 but only two of its
  // three payload bytes.
  EXPECT_EQ(readTcpFrame(ByteView(stream).first(1)).status, TcpFrameStatus::NeedMore);
  EXPECT_EQ(readTcpFrame(ByteView(stream).first(4)).status, TcpFrameStatus::NeedMore);
  auto f = readTcpFrame(stream);
  ASSERT_EQ(f.status, TcpFrameStatus::Frame);
  EXPECT_EQ(Bytes(f.frame.begin(), f.frame.end()), (Bytes{1, 2, 3}));
  // The consumed count includes the length prefix, 2 + 3 = 5, so the second frame starts there; 5
  // + 302 gives the whole 307 bytes.
  auto g = readTcpFrame(ByteView(stream).subspan(f.consumed));
  ASSERT_EQ(g.status, TcpFrameStatus::Frame);
  EXPECT_EQ(g.frame.size(), 300u);
  EXPECT_EQ(f.consumed + g.consumed, stream.size());
  // 70000 does not fit the 16-bit length, whose largest value is 65535, so the result is empty
  // rather than a frame with a cut length.
  EXPECT_TRUE(tcpFrame(Bytes(70000, 0)).empty());
}
