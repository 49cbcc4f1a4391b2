// The browser's offer and the relay's answer.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "Sdp.h"

using namespace rv::rtc;

namespace {
// Feeds SDP text to `readOffer`, and the parsed offer together with fixed `params()` to
// `writeAnswer`. One offer is a recording from Chromium and the others are written out here to
// reach cases the recording does not have. The answer is checked twice, as sections with a role
// and payload types, and as the text a browser would get.
std::string chromiumOffer() {
  std::ifstream f("data/chromium-offer.sdp");
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// The three SSRCs differ, so an answer that mixes up the tracks would show it.
AnswerParams params() {
  AnswerParams p;
  p.iceUfrag = "relayUfrag";
  p.icePwd = "relayPassword0123456789ab";
  p.fingerprint = "AA:BB";
  p.address = "198.18.0.1";
  p.port = 3479;
  p.voiceSsrc = 11;
  p.screenSsrc = 22;
  p.cameraSsrc = 33;
  p.cname = "studio";
  return p;
}

// The line must run up to its CRLF, so "SAVPF 96" does not match a line that goes on with "96 97".
bool has(const std::string& sdp, const std::string& line) { return sdp.find(line + "\r\n") != std::string::npos; }
}  // namespace

TEST(Sdp, ReadsChromiumsOffer) {
  std::string text = chromiumOffer();
  ASSERT_FALSE(text.empty()) << "run from tests/relay_rtc";
  SdpRead r = readOffer(text);
  ASSERT_TRUE(r.offer) << r.error;
  const SdpOffer& o = *r.offer;
  EXPECT_EQ(o.iceUfrag, "sUNZ");
  EXPECT_EQ(o.icePwd, "RTnz1kH/TmbptHYl2wR6GJU2");
  // A SHA-256 fingerprint is 32 hex pairs and 31 colons, 95 characters, so the hash name is not
  // part of the field.
  EXPECT_EQ(o.fingerprint.size(), 95u);
  EXPECT_EQ(o.setup, "actpass");
  EXPECT_EQ(o.bundle, (std::vector<std::string>{"0", "1", "2"}));
  ASSERT_EQ(o.media.size(), 3u);
  EXPECT_EQ(o.media[0].kind, "audio");
  EXPECT_EQ(o.media[0].direction, Direction::SendRecv);
  EXPECT_EQ(o.media[0].ssrc, 2045288251u);
  // Seen from the browser: it only receives this section, so the relay sends on it.
  EXPECT_EQ(o.media[1].direction, Direction::RecvOnly);
  EXPECT_EQ(o.media[2].mid, "2");
}

TEST(Sdp, AnswerReusesTheOfferedPayloadTypes) {
  SdpRead r = readOffer(chromiumOffer());
  ASSERT_TRUE(r.offer);
  Answer a = writeAnswer(*r.offer, params());
  EXPECT_TRUE(a.voice);
  ASSERT_EQ(a.sections.size(), 3u);
  EXPECT_EQ(a.sections[0].role, MediaRole::Voice);
  EXPECT_EQ(a.sections[0].sendPt, 111);
  // The browser offered its audio as sendrecv, so the relay takes voice in on this section as well
  // as sending it.
  EXPECT_TRUE(a.sections[0].receives);
  EXPECT_EQ(a.sections[1].role, MediaRole::Screen);
  EXPECT_EQ(a.sections[2].role, MediaRole::Camera);
  // Chromium's numbers for 4d001f, 42e01f and 42001f (packetization mode 1), most wanted first.
  EXPECT_EQ(a.sections[1].acceptedPts, (std::vector<int>{116, 108, 102}));
  // The first accepted number is the one the relay sends with.
  EXPECT_EQ(a.sections[1].sendPt, 116);
  const std::string& sdp = a.sdp;
  for (const char* line :
       {"a=group:BUNDLE 0 1 2", "a=ice-lite", "m=audio 3479 UDP/TLS/RTP/SAVPF 111", "a=rtpmap:111 opus/48000/2",
        "a=fmtp:111 minptime=10;useinbandfec=1", "m=video 3479 UDP/TLS/RTP/SAVPF 116 108 102",
        "a=fmtp:116 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=4d001f", "a=rtcp-fb:116 nack pli",
        "a=rtcp-fb:108 ccm fir", "a=rtcp-fb:102 goog-remb", "a=setup:passive", "a=ice-ufrag:relayUfrag",
        "a=fingerprint:sha-256 AA:BB", "a=candidate:1 1 udp 2130706431 198.18.0.1 3479 typ host",
        "a=candidate:2 1 tcp 1671430143 198.18.0.1 3479 typ host tcptype passive", "a=sendonly",
        "a=msid:studio voice", "a=msid:studio-video screen", "a=msid:studio-video camera", "a=ssrc:33 cname:studio"})
    EXPECT_TRUE(has(sdp, line)) << line;
  // The offer's retransmission format must not appear anywhere in the answer.
  EXPECT_EQ(sdp.find("rtx"), std::string::npos);
}

TEST(Sdp, SectionsTheRelayDoesNotServeAreRejected) {
  // The ICE credentials and the fingerprint stand before the first m= line, so they hold for all
  // four sections.
  const std::string offer =
      "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1 2 3\r\n"
      "a=ice-ufrag:u\r\na=ice-pwd:pppppppppppppppppppppp\r\n"
      "a=fingerprint:sha-256 ab:cd\r\na=setup:actpass\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\na=mid:0\r\na=recvonly\r\na=rtpmap:96 VP8/90000\r\n"
      "a=rtpmap:97 H264/90000\r\na=fmtp:97 packetization-mode=0;profile-level-id=42e01f\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 98\r\na=mid:1\r\na=recvonly\r\na=rtpmap:98 H264/90000\r\n"
      "a=fmtp:98 profile-level-id=42E01F;packetization-mode=1\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:2\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 98\r\na=mid:3\r\na=sendonly\r\na=rtpmap:98 H264/90000\r\n"
      "a=fmtp:98 profile-level-id=42e01f;packetization-mode=1\r\n";
  SdpRead r = readOffer(offer);
  ASSERT_TRUE(r.offer) << r.error;
  // The offer has "ab:cd"; the reader turns the hex into capitals.
  EXPECT_EQ(r.offer->fingerprint, "AB:CD");
  Answer a = writeAnswer(*r.offer, params());
  EXPECT_FALSE(a.voice);
  ASSERT_EQ(a.sections.size(), 4u);
  EXPECT_EQ(a.sections[0].role, MediaRole::Rejected);  // VP8 and mode 0 only
  EXPECT_EQ(a.sections[1].role, MediaRole::Screen);     // the first usable one is the screen
  // This section writes the profile as 42E01F and puts it ahead of the packetization mode, so
  // neither letter case nor parameter order may matter.
  EXPECT_EQ(a.sections[1].sendPt, 98);
  EXPECT_EQ(a.sections[2].role, MediaRole::Rejected);
  EXPECT_EQ(a.sections[3].role, MediaRole::Rejected);  // the browser would send, not receive
  // Only the section that was accepted stays in the bundle.
  EXPECT_TRUE(has(a.sdp, "a=group:BUNDLE 1"));
  // Rejected sections are kept, with port 0, because an SDP answer must have as many m= lines as
  // the offer, in the same order. One payload type of the two offered is repeated.
  EXPECT_TRUE(has(a.sdp, "m=video 0 UDP/TLS/RTP/SAVPF 96"));
  EXPECT_TRUE(has(a.sdp, "m=application 0 UDP/DTLS/SCTP webrtc-datachannel"));
  EXPECT_EQ(a.sdp.find("m=audio"), std::string::npos);
}

TEST(Sdp, UnusableOffersAreRefused) {
  // The cases append their attributes after the m= line, so here the credentials belong to the
  // audio section and not to the session, unlike in the test above.
  const std::string base =
      "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:0\r\na=rtpmap:111 opus/48000/2\r\n";
  struct Case {
    std::string text;
    bool ok;
  };
  // Each refused case differs from the one accepted near the end. An offer with setup:passive
  // fails because the relay is passive too, and neither side would start the handshake. The last
  // case has all the attributes an offer needs, with bare line feeds, but 70000 more characters.
  const Case cases[] = {
      {"", false},
      {"v=0\r\na=ice-ufrag:u\r\n", false},
      {base + "a=ice-ufrag:u\r\na=ice-pwd:p\r\n", false},                                  // no fingerprint
      {base + "a=ice-ufrag:u\r\na=fingerprint:sha-256 AA\r\n", false},                     // no password
      {base + "a=ice-ufrag:u\r\na=ice-pwd:p\r\na=fingerprint:sha-1 AA\r\n", false},        // weak hash only
      {base + "a=ice-ufrag:u\r\na=ice-pwd:p\r\na=fingerprint:sha-256 AA\r\na=setup:passive\r\n", false},
      {base + "a=ice-ufrag:u\r\na=ice-pwd:p\r\na=fingerprint:sha-256 AA\r\n", true},
      {base + "a=ice-ufrag:u\na=ice-pwd:p\na=fingerprint:sha-256 AA\n" + std::string(70000, 'x'), false},
  };
  // Only the first 200 characters are printed, so the oversized case does not flood the log.
  for (const auto& c : cases) EXPECT_EQ(readOffer(c.text).offer.has_value(), c.ok) << c.text.substr(0, 200);
}
