// DTLS-SRTP between the relay's DTLS layer and a plain OpenSSL DTLS client, both in
// memory, then SRTP both ways with the exported keys.
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstring>

#include "DtlsClient.h"
#include "Srtp.h"

using namespace rv::rtc;

namespace {
// The static is filled on the first call and shared by every test here, so key generation runs
// once per process and no test may alter the certificate.
std::shared_ptr<DtlsCertificate> relayCert() {
  static std::shared_ptr<DtlsCertificate> c = [] {
    std::string err;
    auto cert = DtlsCertificate::make(err);
    EXPECT_TRUE(cert) << err;
    return cert;
  }();
  return c;
}

// Runs both sides until neither has anything to say (bounded).
void handshake(DtlsClient& client, DtlsTransport& relay) {
  // A DTLS client speaks first, so its opening flight starts the loop. An empty step ends it, so a
  // relay that has refused and stays silent ends it early too.
  std::vector<Bytes> toRelay = client.step();
  for (int round = 0; round < 20 && !toRelay.empty(); ++round) {
    DtlsTransport::Datagrams toClient;
    for (const auto& d : toRelay) relay.incoming(d, toClient);
    client.take(toClient);
    toRelay = client.step();
  }
}

// A 12-byte header (version 2, payload type 111, timestamp 1) and then the bytes 0, 1, 2 and so
// on, so payload byte i sits at offset 12 + i.
Bytes rtpPacket(std::uint16_t seq, std::uint32_t ssrc, std::size_t payload) {
  Bytes p = {0x80, 111, std::uint8_t(seq >> 8), std::uint8_t(seq), 0, 0, 0, 1};
  p.push_back(std::uint8_t(ssrc >> 24));
  p.push_back(std::uint8_t(ssrc >> 16));
  p.push_back(std::uint8_t(ssrc >> 8));
  p.push_back(std::uint8_t(ssrc));
  for (std::size_t i = 0; i < payload; ++i) p.push_back(std::uint8_t(i));
  return p;
}
}  // namespace

TEST(Dtls, CertificateFingerprintIsSha256OfTheDer) {
  auto c = relayCert();
  ASSERT_TRUE(c);
  // 32 digest bytes as two hex digits each with a separator between them: 32 * 3 - 1 = 95
  // characters.
  EXPECT_EQ(c->fingerprint().size(), 32u * 3 - 1);
  EXPECT_EQ(c->fingerprint(), sha256Fingerprint(c->certificate()));
  EXPECT_EQ(EVP_PKEY_get_base_id(c->key()), EVP_PKEY_EC);
}

TEST(Dtls, HandshakeExportsTheSameKeysAndSrtpFlowsBothWays) {
  DtlsClient client;
  DtlsTransport relay(relayCert(), client.cert->fingerprint());
  handshake(client, relay);
  ASSERT_EQ(relay.state(), DtlsTransport::State::Connected) << relay.error();
  ASSERT_EQ(SSL_is_init_finished(client.ssl), 1);
  SrtpKeys ck = client.keys();
  EXPECT_EQ(std::memcmp(&ck, &relay.keys(), sizeof ck), 0);

  SrtpSession relaySide(relay.keys(), true);
  SrtpSession browserSide(ck, false);
  ASSERT_TRUE(relaySide.ok() && browserSide.ok());
  Bytes plain = rtpPacket(7, 0x1234, 100);
  Bytes wire = plain;
  ASSERT_TRUE(relaySide.protectRtp(wire));
  EXPECT_EQ(wire.size(), plain.size() + 10);  // the 80-bit tag
  Bytes resent = plain;
  EXPECT_TRUE(relaySide.protectRtp(resent));  // a NACK resend repeats the index
  ASSERT_TRUE(browserSide.unprotectRtp(wire));
  EXPECT_EQ(wire, plain);
  Bytes replay = resent;
  EXPECT_FALSE(browserSide.unprotectRtp(replay));  // the receiver's replay window still holds

  Bytes up = rtpPacket(1, 0x9999, 40);
  Bytes upWire = up;
  ASSERT_TRUE(browserSide.protectRtp(upWire));
  Bytes tampered = upWire;
  // Byte 20 is payload byte 8, which the authentication tag covers. The tampered copy goes in
  // first: a failed check must not mark sequence number 1 as seen, or the genuine packet would be
  // refused next.
  tampered[20] ^= 1;
  EXPECT_FALSE(relaySide.unprotectRtp(tampered));
  ASSERT_TRUE(relaySide.unprotectRtp(upWire));
  EXPECT_EQ(upWire, up);

  // A receiver report (no blocks) through SRTCP.
  Bytes rr = {0x80, 201, 0, 1, 0, 0, 0x99, 0x99};
  Bytes rrWire = rr;
  ASSERT_TRUE(browserSide.protectRtcp(rrWire));
  ASSERT_TRUE(relaySide.unprotectRtcp(rrWire));
  EXPECT_EQ(rrWire, rr);
}

TEST(Dtls, RefusesAPeerWhoseCertificateIsNotTheOffered) {
  DtlsClient client;
  DtlsClient other;
  // The relay is told to expect the other client's certificate. DtlsClient accepts whatever
  // certificate it is shown, so the failure can come only from the relay's comparison.
  DtlsTransport relay(relayCert(), other.cert->fingerprint());
  handshake(client, relay);
  EXPECT_EQ(relay.state(), DtlsTransport::State::Failed);
  EXPECT_NE(relay.error().find("does not match"), std::string::npos);
}

TEST(Dtls, RefusesAPeerWithoutTheSrtpProfile) {
  DtlsClient client("SRTP_AEAD_AES_128_GCM");
  DtlsTransport relay(relayCert(), client.cert->fingerprint());
  handshake(client, relay);
  EXPECT_NE(relay.state(), DtlsTransport::State::Connected);
}

TEST(Dtls, GarbageNeverConnects) {
  DtlsTransport relay(relayCert(), "AA");
  DtlsTransport::Datagrams out;
  // A well-formed DTLS 1.2 record header (type 22, epoch and sequence 0, length 5) around five
  // bytes, too few for the 12-byte handshake header.
  relay.incoming(Bytes{22, 0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 1, 2, 3, 4, 5}, out);
  relay.incoming(Bytes(300, 0x17), out);
  EXPECT_NE(relay.state(), DtlsTransport::State::Connected);
}
