// A whole call in memory: the Peer against a browser made of our STUN writer, a plain
// OpenSSL DTLS client and libsrtp2, stepping an injected clock.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "Demux.h"
#include "DtlsClient.h"
#include "Peer.h"
#include "Rtcp.h"
#include "Stun.h"

using namespace rv::rtc;
using namespace std::chrono_literals;

namespace {
// Plays a whole call on one thread: the fixture turns a recorded offer into a Peer, and each
// datagram the Peer sends lands in `toBrowser` while the call that caused it is still running.
// Tests go through `connect()` first, which opens the path with a STUN check, runs the DTLS
// handshake and then makes `srtp` for the browser's side. After that, `browserSends()` encrypts
// towards the Peer and `rtpReceived()` decrypts what came back. Time moves only when a test
// changes `now`, so timeouts need no waiting.
std::string fileText(const char* path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The rest of the first line that begins with `prefix`.
std::string lineAfter(const std::string& sdp, const std::string& prefix) {
  std::size_t at = sdp.find(prefix);
  if (at == std::string::npos) return {};
  at += prefix.size();
  return sdp.substr(at, sdp.find_first_of("\r\n", at) - at);
}

std::string attribute(const std::string& sdp, const std::string& name) { return lineAfter(sdp, "a=" + name + ":"); }

// The answer holds "a=ssrc:<number> msid:<msid>", so the code finds the msid, steps back to the
// nearest "a=ssrc:" before it and reads the digits between the two. An msid that is not there
// gives 0.
std::uint32_t ssrcOf(const std::string& sdp, const std::string& msid) {
  std::size_t at = sdp.find(" msid:" + msid);
  if (at == std::string::npos) return 0;
  std::size_t start = sdp.rfind("a=ssrc:", at) + 7;
  return std::uint32_t(std::stoul(sdp.substr(start, at - start)));
}

// The one address the browser uses. The send callback in SetUp expects every outgoing datagram to
// go here.
const Endpoint kBrowser{{198, 18, 0, 1}, 40000};

struct Call : ::testing::Test {
  DtlsClient client;
  std::shared_ptr<Peer> peer;
  std::string answer;
  std::vector<Bytes> toBrowser;
  std::vector<bool> states;
  std::vector<Bytes> voices;
  std::vector<int> keyRequests;
  std::unique_ptr<SrtpSession> srtp;
  // Starts an hour past the clock's zero, so no time used in a call equals a default-made
  // time_point.
  MediaClock::time_point now = MediaClock::time_point{} + 1h;
  std::uint8_t tx = 0;

  // Builds the Peer from the recorded offer. A failed ASSERT here makes gtest skip the test body,
  // so the tests may use `peer` without checking it.
  void SetUp() override {
    std::string err;
    PeerSetup setup{DtlsCertificate::make(err), "198.18.0.1", 3479};
    std::string offer = fileText("data/chromium-offer.sdp");
    // The value includes the "sha-256 " in front of the hex, which is why the replacement below
    // writes that prefix too. The recorded fingerprint has to go because the test client shows a
    // certificate of its own in the handshake.
    const std::string theirs = attribute(offer, "fingerprint");
    ASSERT_FALSE(theirs.empty()) << "run from tests/relay_rtc";
    for (std::size_t at; (at = offer.find(theirs)) != std::string::npos;)
      offer.replace(at, theirs.size(), "sha-256 " + client.cert->fingerprint());
    Peer::Events ev;
    ev.state = [this](bool up) { states.push_back(up); };
    ev.voice = [this](ByteView v) { voices.emplace_back(v.begin(), v.end()); };
    ev.keyRequest = [this](int ch) { keyRequests.push_back(ch); };
    auto made = Peer::make(
        setup, offer,
        [this](ByteView d, const Endpoint& to) {
          EXPECT_EQ(to, kBrowser);
          toBrowser.emplace_back(d.begin(), d.end());
        },
        ev, now);
    ASSERT_TRUE(made.peer) << made.error;
    peer = made.peer;
    answer = made.answer;
  }

  // Builds one ICE connectivity check. The username is the relay's ufrag from the answer, a colon,
  // then the ufrag of the recorded offer, "sUNZ". Each call fills the transaction id with the next
  // value of `tx`, so checks in one test differ. The password is a parameter so that a test can
  // sign with a wrong one.
  Bytes check(bool nominate, const std::string& password) {
    TransactionId id{};
    id.fill(++tx);
    StunWriter w(kBindingRequest, id);
    w.username(attribute(answer, "ice-ufrag") + ":sUNZ").priority(1).iceControlling(42);
    if (nominate) w.useCandidate();
    return w.finish(password);
  }

  // The check must come first, since the Peer refuses DTLS from an address that has not passed
  // one.
  void connect() {
    ASSERT_TRUE(peer->incoming(check(true, attribute(answer, "ice-pwd")), kBrowser, now));
    // Drops the STUN reply, so that only DTLS datagrams are handed to the client below.
    toBrowser.clear();
    std::vector<Bytes> flight = client.step();
    // Each round delivers the client's flight, hands back the replies the Peer made meanwhile and
    // asks for the next flight. An empty flight means the client has no more to say; the cap of 20
    // keeps a stuck handshake from hanging the test.
    for (int round = 0; round < 20 && !flight.empty(); ++round) {
      for (const auto& d : flight) peer->incoming(d, kBrowser, now);
      client.take(toBrowser);
      toBrowser.clear();
      flight = client.step();
    }
    ASSERT_TRUE(peer->up());
    // Can be made only now, because the SRTP keys come out of the finished handshake.
    srtp = std::make_unique<SrtpSession>(client.keys(), false);
  }

  // What the browser got, decrypted.
  std::vector<RtpPacket> rtpReceived(std::vector<Bytes>& keep) {
    // Datagrams that are not RTP or do not decrypt are left out without a failure, so tests have
    // to check the count. The plain bytes go into the caller's `keep` and must stay there while
    // the packets read from them are in use.
    std::vector<RtpPacket> out;
    keep.clear();
    // Takes a copy, because unprotectRtp decrypts in place.
    for (auto d : toBrowser)
      if (classifyPacket(d) == PacketKind::Rtp && srtp->unprotectRtp(d)) keep.push_back(d);
    for (const auto& k : keep) out.push_back(readRtp(k).packet);
    toBrowser.clear();
    return out;
  }

  // Takes `plain` by value because protecting rewrites the buffer, and the rewritten bytes are
  // what the Peer gets.
  void browserSends(Bytes plain, bool rtcp) {
    ASSERT_TRUE(rtcp ? srtp->protectRtcp(plain) : srtp->protectRtp(plain));
    peer->incoming(plain, kBrowser, now);
  }
};

// Writes a 12-byte RTP header (version 2, payload type 111, big-endian sequence number, timestamp
// 0, SSRC 0x12345678) and then `size` payload bytes, so `size` does not count the header.
Bytes opusFromBrowser(std::uint16_t seq, std::size_t size) {
  Bytes p = {0x80, 111, std::uint8_t(seq >> 8), std::uint8_t(seq), 0, 0, 0, 0, 0x12, 0x34, 0x56, 0x78};
  p.resize(12 + size, 0x55);
  return p;
}
}  // namespace

TEST_F(Call, AnswerCarriesTheRelaysCredentialsAndCandidates) {
  EXPECT_TRUE(peer->voice());
  // Passive means the relay waits for the DTLS hello, so the browser's side has to start the
  // handshake, as `connect()` does.
  EXPECT_EQ(attribute(answer, "setup"), "passive");
  EXPECT_EQ(attribute(answer, "ice-ufrag"), peer->localUfrag());
  EXPECT_EQ(attribute(answer, "ice-pwd").size(), 32u);
  EXPECT_NE(answer.find("a=candidate:1 1 udp 2130706431 198.18.0.1 3479 typ host"), std::string::npos);
}

// The three attempts share one Peer: the early hello and the badly signed check must get no reply
// and still leave it able to accept the good check.
TEST_F(Call, NothingButAuthenticatedChecksOpensTheDoor) {
  auto hello = client.step();
  ASSERT_FALSE(hello.empty());
  EXPECT_FALSE(peer->incoming(hello[0], kBrowser, now));  // DTLS before any check
  EXPECT_TRUE(toBrowser.empty());
  EXPECT_FALSE(peer->incoming(check(true, "not-the-password"), kBrowser, now));
  EXPECT_TRUE(toBrowser.empty());
  // This check does not nominate the pair, yet it is answered as well.
  EXPECT_TRUE(peer->incoming(check(false, attribute(answer, "ice-pwd")), kBrowser, now));
  ASSERT_EQ(toBrowser.size(), 1u);
  StunRead r = readStun(toBrowser[0]);
  EXPECT_EQ(r.message.type, kBindingSuccess);
  EXPECT_EQ(r.message.xorMapped, kBrowser);
}

TEST_F(Call, VoiceBothWays) {
  connect();
  EXPECT_EQ(states, (std::vector<bool>{true}));

  // Studio to listener: a 1 s pause is declared as 49 lost frames.
  peer->writeVoice(Bytes(60, 1), now);
  now += 20ms;
  peer->writeVoice(Bytes(60, 2), now);
  now += 1s;
  peer->writeVoice(Bytes(60, 3), now);
  std::vector<Bytes> keep;
  auto got = rtpReceived(keep);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].pt, 111);
  EXPECT_EQ(got[0].ssrc, ssrcOf(answer, "studio voice"));
  // The cast keeps the difference right when the sequence number wraps: 0 minus 65535 becomes 1.
  EXPECT_EQ(std::uint16_t(got[1].seq - got[0].seq), 1);
  EXPECT_EQ(std::uint16_t(got[2].seq - got[1].seq), 1);
  // Opus runs on a 48 kHz RTP clock, so 20 ms is 960 ticks, and the 1 s before the third frame is
  // 48000, or 960 times 50. The sequence number still moves by one.
  EXPECT_EQ(got[1].timestamp - got[0].timestamp, 960u);
  EXPECT_EQ(got[2].timestamp - got[1].timestamp, 960u * 50);

  // Listener to studio: payloads of 3..1400 bytes, newer sequence numbers only.
  browserSends(opusFromBrowser(10, 80), false);
  browserSends(opusFromBrowser(9, 80), false);    // older
  browserSends(opusFromBrowser(11, 2), false);    // too small, still counts as the last
  browserSends(opusFromBrowser(11, 80), false);   // repeat of the last
  browserSends(opusFromBrowser(12, 1401), false); // too large
  browserSends(opusFromBrowser(13, 1400), false);
  browserSends(opusFromBrowser(14, 3), false);
  // Of the seven packets only 10, 13 and 14 pass. Had the short packet 11 not counted as the last
  // one, its 80-byte repeat would show up here as a fourth voice.
  ASSERT_EQ(voices.size(), 3u);
  EXPECT_EQ(voices[0].size(), 80u);
  EXPECT_EQ(voices[1].size(), 1400u);
  EXPECT_EQ(voices[2].size(), 3u);
}

TEST_F(Call, PicturesWithResendsAndFeedback) {
  connect();
  // An Annex B key picture: SPS (0x67), PPS (0x68) and the start of an IDR slice (0x65), which the
  // next line fills up with 5000 bytes.
  Bytes au = {0, 0, 0, 1, 0x67, 1, 2, 3, 0, 0, 0, 1, 0x68, 4, 0, 0, 0, 1, 0x65};
  au.resize(au.size() + 5000, 0x77);
  std::size_t sent = peer->sendPicture(0, au, 33ms);
  EXPECT_GT(sent, 5000u);
  EXPECT_EQ(peer->sendPicture(1, au, 33ms), sent);
  // Keeps the encrypted bytes before rtpReceived clears them. `raw[2]` and `got[2]` are the same
  // packet only while every datagram sent so far is RTP that decrypts.
  const std::vector<Bytes> raw = toBrowser;
  std::vector<Bytes> keep;
  auto got = rtpReceived(keep);
  ASSERT_GE(got.size(), 12u);
  const std::uint32_t screen = ssrcOf(answer, "studio-video screen");
  const std::uint32_t camera = ssrcOf(answer, "studio-video camera");
  int markers = 0;
  for (const auto& p : got) {
    EXPECT_TRUE(p.ssrc == screen || p.ssrc == camera);
    EXPECT_EQ(p.pt, 116);  // the browser's number for 4d001f
    markers += p.marker;
  }
  EXPECT_EQ(markers, 2);

  // NACK for the screen's third packet: the very same packet comes again (the same SRTP
  // index gives the same bytes on the wire).
  const std::uint16_t lostSeq = got[2].seq;
  // Generic NACK: 0x81 is version 2 with format 1, and length 3 means four 32-bit words, 16 bytes
  // with the fields appended below. The final zero bitmask asks for `lostSeq` alone.
  Bytes nack = {0x81, 205, 0, 3, 0, 0, 0, 1};
  append32(nack, screen);
  append16(nack, lostSeq);
  append16(nack, 0);
  browserSends(nack, true);
  ASSERT_EQ(toBrowser.size(), 1u);
  EXPECT_EQ(toBrowser[0], raw[2]);
  toBrowser.clear();

  // PLI on the camera, a receiver report with loss on the screen, and REMB.
  Bytes pli = {0x81, 206, 0, 2, 0, 0, 0, 1};
  append32(pli, camera);
  Bytes rr = {0x81, 201, 0, 7, 0, 0, 0, 1};
  append32(rr, screen);
  // The first byte of the report block after the SSRC is the fraction lost, here 30 of 256.
  rr.insert(rr.end(), {30, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  // REMB packs the rate as a 6-bit exponent and an 18-bit mantissa: exponent 3 and mantissa 0x0D40
  // (3392) give 3392 times 8, or 27136 bit/s.
  Bytes remb = {0x8F, 206, 0, 5, 0, 0, 0, 1, 0, 0, 0, 0, 'R', 'E', 'M', 'B', 1, (3 << 2), 0x0D, 0x40};
  append32(remb, screen);
  // The report goes first, as RTCP asks of a compound packet.
  Bytes compound = rr;
  compound.insert(compound.end(), pli.begin(), pli.end());
  compound.insert(compound.end(), remb.begin(), remb.end());
  browserSends(compound, true);
  // The PLI names the camera's SSRC and comes out as channel 1, the same number sendPicture takes
  // for the camera.
  EXPECT_EQ(keyRequests, (std::vector<int>{1}));
  EXPECT_EQ(peer->takeLost(), 30);
  // Reading the loss also resets it, so a second read without a new report gives 0.
  EXPECT_EQ(peer->takeLost(), 0);
  EXPECT_EQ(peer->remb(), 0x0D40u << 3);
}

TEST_F(Call, ChecksThatStopEndTheCallOnce) {
  connect();
  const std::string pwd = attribute(answer, "ice-pwd");
  // The check at 25 s renews the call: at 50 s it is still up, 25 s after the last check, and at
  // 56 s, after 31 s of silence, it is down.
  now += 25s;
  peer->incoming(check(false, pwd), kBrowser, now);
  now += 25s;
  peer->tick(now);
  EXPECT_EQ(states, (std::vector<bool>{true}));
  now += 6s;
  peer->tick(now);
  EXPECT_EQ(states, (std::vector<bool>{true, false}));
  EXPECT_FALSE(peer->up());
  // Neither closing nor a later tick may report the end a second time.
  peer->close();
  peer->tick(now + 1min);
  EXPECT_EQ(states, (std::vector<bool>{true, false}));
  EXPECT_EQ(peer->sendPicture(0, Bytes{0, 0, 1, 0x65, 1}, 33ms), 0u);
}

TEST_F(Call, ClosingAnUpCallTellsItWentDown) {
  connect();
  peer->close();
  peer->close();
  EXPECT_EQ(states, (std::vector<bool>{true, false}));
}

TEST(PeerMaking, OffersThatCannotBeAnsweredFail) {
  std::string err;
  PeerSetup setup{DtlsCertificate::make(err), "198.18.0.1", 3479};
  // The default setup has no certificate. "v=0" is no usable offer either, so the error text shows
  // that the setup is looked at first.
  EXPECT_EQ(Peer::make(PeerSetup{}, "v=0", {}, {}, {}).error, "webrtc off");
  EXPECT_FALSE(Peer::make(setup, "v=0\r\n", {}, {}, {}).peer);
  // Pictures only: no voice track, and the studio is not to be told about the call.
  std::string offer = fileText("data/chromium-offer.sdp");
  std::size_t video = offer.find("m=video");
  std::size_t audio = offer.find("m=audio");
  // Cuts from the audio section up to the first video section, which relies on audio coming first
  // in the recorded offer.
  offer.erase(audio, video - audio);
  auto made = Peer::make(setup, offer, {}, {}, {});
  ASSERT_TRUE(made.peer) << made.error;
  EXPECT_FALSE(made.peer->voice());
  EXPECT_EQ(made.answer.find("m=audio"), std::string::npos);
}
