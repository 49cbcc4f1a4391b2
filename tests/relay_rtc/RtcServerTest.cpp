// The WebRTC port on loopback: a browser made of plain sockets, our STUN writer, an
// OpenSSL DTLS client and libsrtp2 makes calls over UDP and over ICE-TCP.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "Demux.h"
#include "DtlsClient.h"
#include "RtcPeer.h"
#include "RtcServer.h"
#include "RtcVideo.h"
#include "Stun.h"

using namespace rv::rtc;
using namespace std::chrono_literals;

namespace {
// Runs the real server on loopback and plays the browser against it from the test thread. The
// `Port` fixture runs the io_context on a second thread; `Wire` carries datagrams over UDP or
// framed TCP, and `call()` takes a wire through the STUN check and the DTLS handshake to SRTP
// keys. Callbacks from the relay can arrive on the io thread, so tests pass results over through
// promises, atomics and locked vectors. Waits are bounded, so a lost packet ends in a failure and
// not in a hang.
std::string offerFor(const DtlsClient& client) {
  std::ifstream f("data/chromium-offer.sdp");
  std::stringstream s;
  s << f.rdbuf();
  std::string offer = s.str();
  std::size_t at = offer.find("a=fingerprint:");
  if (at == std::string::npos) return "no offer: run from tests/relay_rtc";
  // Skips the 14 characters of "a=fingerprint:" and takes "sha-256 " (8) plus 32 hex pairs with 31
  // colons (95).
  const std::string theirs = offer.substr(at + 14, 8 + 95);
  // An offer may repeat the fingerprint in every media section, so all copies are replaced. The
  // loop ends because the client's own fingerprint differs from the recorded one.
  for (std::size_t at; (at = offer.find(theirs)) != std::string::npos;)
    offer.replace(at, theirs.size(), "sha-256 " + client.cert->fingerprint());
  return offer;
}

std::string attribute(const std::string& sdp, const std::string& name) {
  std::size_t at = sdp.find("a=" + name + ":");
  if (at == std::string::npos) return {};
  // The 3 covers "a=" and the colon around the name.
  at += name.size() + 3;
  return sdp.substr(at, sdp.find_first_of("\r\n", at) - at);
}

// The browser's end of one transport: datagrams out and in, with a bounded wait.
struct Wire {
  int fd = -1;
  bool tcp = false;
  // Bytes read from TCP that have not been returned yet: part of a frame, or further frames that
  // came in the same read. UDP leaves it empty.
  Bytes pending;
  ~Wire() {
    if (fd >= 0) ::close(fd);
  }
  // Connects the UDP socket as well, which fixes the destination, so `send()` and `receive()` need
  // no address on either transport.
  bool open(bool overTcp, int port) {
    tcp = overTcp;
    fd = ::socket(AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    // Each recv waits at most 2 s, which is what bounds `receive()`.
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(std::uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  void send(ByteView d) {
    Bytes out = tcp ? tcpFrame(d) : Bytes(d.begin(), d.end());
    // MSG_NOSIGNAL turns a connection closed by the server into a failed assertion; without it
    // SIGPIPE would kill the whole test program.
    ASSERT_EQ(::send(fd, out.data(), out.size(), MSG_NOSIGNAL), ssize_t(out.size()));
  }
  // The next datagram, or empty after the wait.
  Bytes receive() {
    std::uint8_t buf[4096];
    // Over TCP one recv can bring half a frame or several, so each turn looks in `pending` before
    // it reads again. Fifty reads without a whole frame also count as nothing received.
    for (int i = 0; i < 50; ++i) {
      if (tcp) {
        TcpFrameRead f = readTcpFrame(pending);
        if (f.status == TcpFrameStatus::Frame) {
          // Copied out before the erase below removes these bytes from `pending`. What follows the
          // frame stays there for the next call.
          Bytes d(f.frame.begin(), f.frame.end());
          pending.erase(pending.begin(), pending.begin() + std::ptrdiff_t(f.consumed));
          return d;
        }
      }
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // A timeout, an error and a connection closed by the server all come back as an empty
      // result.
      if (n <= 0) return {};
      if (!tcp) return Bytes(buf, buf + n);
      pending.insert(pending.end(), buf, buf + n);
    }
    return {};
  }
};

// Owns the server and the thread that serves it. `port` is the number the server really got, which
// tests pass to `Wire::open`.
struct Port : ::testing::Test {
  boost::asio::io_context io;
  std::shared_ptr<RtcServer> server;
  std::thread thread;
  int port = 0;

  void SetUp() override {
    // Below the ephemeral range, spread by process so parallel runs do not meet.
    std::string error;
    for (int attempt = 0; attempt < 20 && !server; ++attempt) {
      // Gives ports from 21000 to 29999. Process 1000 tries 28000 first, then 28131, and so on for
      // up to 20 ports when one cannot be opened.
      port = 21000 + (int(::getpid()) * 7 + attempt * 131) % 9000;
      server = RtcServer::start(io, port, "127.0.0.1", error);
    }
    ASSERT_TRUE(server) << error;
    // Started after the server, because io_context::run returns at once when there is no work.
    thread = std::thread([this] { io.run(); });
  }
  void TearDown() override {
    // Stopping comes before the join, since run() goes on while the server has work. Both checks
    // matter when SetUp failed: gtest still calls TearDown, with no server and no thread.
    if (server) server->stop();
    if (thread.joinable()) thread.join();
  }

  // Check, handshake and key: the call is up when it returns true.
  bool call(Wire& wire, DtlsClient& client, const std::string& answer, std::unique_ptr<SrtpSession>& srtp) {
    TransactionId id{};
    id.fill(7);
    wire.send(StunWriter(kBindingRequest, id)
                  .username(attribute(answer, "ice-ufrag") + ":sUNZ")
                  .priority(1)
                  .iceControlling(1)
                  .useCandidate()
                  .finish(attribute(answer, "ice-pwd")));
    // Waits for the answer to the check before any DTLS is sent, so the hello cannot overtake the
    // check that opens the path.
    Bytes reply = wire.receive();
    StunRead r = readStun(reply);
    EXPECT_EQ(r.status, StunStatus::Message);
    EXPECT_EQ(r.message.type, kBindingSuccess);
    for (int round = 0; round < 20 && !SSL_is_init_finished(client.ssl); ++round) {
      for (const auto& d : client.step()) wire.send(d);
      // The step above may have finished the handshake. Waiting for another datagram then could
      // run into the 2 s timeout and report a failure.
      if (SSL_is_init_finished(client.ssl)) break;
      Bytes in = wire.receive();
      if (in.empty()) return false;
      client.take({in});
    }
    client.step();
    srtp = std::make_unique<SrtpSession>(client.keys(), false);
    return SSL_is_init_finished(client.ssl) == 1;
  }
};

// Shared body for both transports. It takes the fixture by reference because it is a plain
// function, and it needs both the server and `call()`.
void voiceReachesTheBrowser(Port& t, bool overTcp) {
  DtlsClient client;
  std::promise<void> upPromise;
  auto up = upPromise.get_future();
  Peer::Events ev;
  // `fired` lets only the first "up" set the promise; a second set_value would throw on the thread
  // that runs the callback.
  ev.state = [&upPromise, fired = false](bool on) mutable {
    if (on && !fired) {
      fired = true;
      upPromise.set_value();
    }
  };
  Peer::Made made = t.server->newPeer(offerFor(client), ev);
  ASSERT_TRUE(made.peer) << made.error;
  Wire wire;
  ASSERT_TRUE(wire.open(overTcp, t.port));
  std::unique_ptr<SrtpSession> srtp;
  ASSERT_TRUE(t.call(wire, client, made.answer, srtp));
  // The client can finish its handshake before the relay has handled the last flight, so the test
  // waits for the relay's own "up" before it writes voice.
  ASSERT_EQ(up.wait_for(5s), std::future_status::ready) << made.peer->up() << " " << SSL_is_init_finished(client.ssl);

  made.peer->writeVoice(Bytes(50, 0x42), MediaClock::now());
  Bytes got;
  // Passes over datagrams that are not RTP, ten at most.
  for (int i = 0; i < 10; ++i) {
    got = wire.receive();
    if (classifyPacket(got) == PacketKind::Rtp) break;
  }
  ASSERT_TRUE(srtp->unprotectRtp(got));
  RtpRead r = readRtp(got);
  ASSERT_EQ(r.status, RtpStatus::Packet);
  EXPECT_EQ(r.packet.pt, 111);
  EXPECT_EQ(Bytes(r.packet.payload.begin(), r.packet.payload.end()), Bytes(50, 0x42));
  made.peer->close();
}
}  // namespace

TEST_F(Port, CallOverUdp) { voiceReachesTheBrowser(*this, false); }

TEST_F(Port, CallOverIceTcp) { voiceReachesTheBrowser(*this, true); }

// No call was made in this test, so no ufrag is known to the server, and the check must get no
// reply at all, not even an error.
TEST_F(Port, ChecksForUnknownUfragsGoUnanswered) {
  Wire wire;
  ASSERT_TRUE(wire.open(false, port));
  TransactionId id{};
  wire.send(StunWriter(kBindingRequest, id).username("nobody:sUNZ").iceControlling(1).finish("password"));
  // Silence is the expected result here, so the wait is cut from 2 s to 0.3 s.
  timeval tv{0, 300000};
  ::setsockopt(wire.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  EXPECT_TRUE(wire.receive().empty());
}

TEST_F(Port, ListenerCallCarriesPicturesVoiceAndKeyRequests) {
  DtlsClient client;
  std::mutex mu;
  std::vector<Bytes> toStudio;
  std::atomic<int> keys{0};
  std::promise<void> upPromise;
  auto up = upPromise.get_future();
  RtcPeer::Made made = RtcPeer::make(
      io.get_executor(), server, offerFor(client),
      [&](Bytes m) {
        std::lock_guard lock(mu);
        toStudio.push_back(std::move(m));
      },
      [&upPromise, fired = false](bool on) mutable {
        if (on && !fired) fired = true, upPromise.set_value();
      });
  ASSERT_TRUE(made.peer) << made.error;
  // Set before the call comes up, so that no key request can arrive ahead of it.
  made.peer->setKeyFn([&] { ++keys; });
  Wire wire;
  ASSERT_TRUE(wire.open(false, port));
  std::unique_ptr<SrtpSession> srtp;
  ASSERT_TRUE(call(wire, client, made.answer, srtp));
  ASSERT_EQ(up.wait_for(5s), std::future_status::ready);

  Bytes au = {0, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 3, 0, 0, 0, 1, 0x65};
  au.resize(au.size() + 3000, 0x11);
  made.peer->video(1, au, true);
  int markers = 0, packets = 0;
  // Reads until the marker that ends the picture, with a cap of 40 datagrams; what is not RTP or
  // does not decrypt is skipped.
  for (int i = 0; i < 40 && markers == 0; ++i) {
    Bytes d = wire.receive();
    if (d.empty()) break;
    if (classifyPacket(d) != PacketKind::Rtp || !srtp->unprotectRtp(d)) continue;
    ++packets;
    markers += readRtp(d).packet.marker;
  }
  EXPECT_EQ(markers, 1);
  // One packet for the two parameter sets and at least three for the 3001-byte IDR, as long as
  // payloads stay under 1500 bytes.
  EXPECT_GE(packets, 4);

  // The browser's voice reaches the studio as a voice frame.
  Bytes opus = {0x80, 111, 0, 5, 0, 0, 0, 0, 1, 2, 3, 4, 9, 9, 9, 9};
  ASSERT_TRUE(srtp->protectRtp(opus));
  wire.send(opus);
  // A PLI for the camera asks the studio for a key picture.
  std::string answer = made.answer;
  std::size_t at = answer.find(" msid:studio-video camera");
  // stoul stops at the first character that is not a digit, so the text after the SSRC need not be
  // cut off.
  std::uint32_t camera = std::uint32_t(std::stoul(answer.substr(answer.rfind("a=ssrc:", at) + 7)));
  Bytes pli = {0x81, 206, 0, 2, 0, 0, 0, 1};
  append32(pli, camera);
  ASSERT_TRUE(srtp->protectRtcp(pli));
  wire.send(pli);
  // Voice and key request are handled on the other thread, so this polls for both, up to 2 s.
  for (int i = 0; i < 100 && (keys == 0 || toStudio.empty()); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(keys, 1);
  std::lock_guard lock(mu);
  ASSERT_EQ(toStudio.size(), 1u);
  // The studio gets the four letters "OPUS" and then the bare payload, without the RTP header.
  EXPECT_EQ(toStudio[0], (Bytes{'O', 'P', 'U', 'S', 9, 9, 9, 9}));
  made.peer->close();
}

// A null server is how callers say that WebRTC is off; the offer fails with an error text and
// nothing is thrown.
TEST(RtcPeerMaking, WithoutAPortEveryOfferFails) {
  boost::asio::io_context io;
  EXPECT_EQ(RtcPeer::make(io.get_executor(), nullptr, "v=0", {}, {}).error, "webrtc off");
}

TEST(RtcServerInit, NoPortMeansWebRtcOff) {
  boost::asio::io_context io;
  EXPECT_EQ(RtcServer::init(io, 0, "127.0.0.1"), nullptr);
  EXPECT_EQ(RtcServer::init(io, -1, "127.0.0.1"), nullptr);
}

TEST_F(Port, PicturesOverTheCallAskForKeysAtMostEveryThreeSeconds) {
  DtlsClient client;
  std::promise<void> upPromise;
  auto up = upPromise.get_future();
  RtcPeer::Made made = RtcPeer::make(io.get_executor(), server, offerFor(client), {}, [&upPromise, fired = false](bool on) mutable {
    if (on && !fired) fired = true, upPromise.set_value();
  });
  ASSERT_TRUE(made.peer) << made.error;
  Wire wire;
  ASSERT_TRUE(wire.open(false, port));
  std::unique_ptr<SrtpSession> srtp;
  ASSERT_TRUE(call(wire, client, made.answer, srtp));
  ASSERT_EQ(up.wait_for(5s), std::future_status::ready);

  std::mutex mu;
  std::vector<std::string> steps;
  // Records the callbacks in order under the lock, because they can come from the io thread as
  // well as from this one.
  auto note = [&](std::string s) {
    std::lock_guard lock(mu);
    steps.push_back(std::move(s));
  };
  RtcVideoFeeds feeds;
  feeds.join = [&](bool light, bool first) { note(std::string(light ? "join v:1lo" : "join v:1") + (first ? " replay" : "")); };
  feeds.askKey = [&] { note("key"); };
  feeds.leave = [&] { note("leave"); };
  auto video = RtcVideo::start(io.get_executor(), "abc", made.peer, feeds);

  std::string answer = made.answer;
  std::size_t at = answer.find(" msid:studio-video screen");
  std::uint32_t screen = std::uint32_t(std::stoul(answer.substr(answer.rfind("a=ssrc:", at) + 7)));
  // Builds and protects a fresh PLI on each call, so each has its own SRTCP index and the second
  // is not thrown away as a replay.
  auto pli = [&] {
    Bytes p = {0x81, 206, 0, 2, 0, 0, 0, 1};
    append32(p, screen);
    ASSERT_TRUE(srtp->protectRtcp(p));
    wire.send(p);
  };
  auto count = [&](const std::string& s) {
    std::lock_guard lock(mu);
    return std::count(steps.begin(), steps.end(), s);
  };
  // Two requests right after each other, well inside the three seconds, must lead to a single
  // "key".
  pli();
  pli();
  for (int i = 0; i < 100 && count("key") == 0; ++i) std::this_thread::sleep_for(10ms);
  // Give the second request the same time to arrive: it must not ask again.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(count("key"), 1);
  video->end();
  video->end();
  // After `end()` a request must no longer reach the feeds; the pause below gives a wrong "key"
  // time to show up.
  pli();
  std::this_thread::sleep_for(100ms);
  std::lock_guard lock(mu);
  // The whole list is compared, so this also proves that the join came first, asked for the full
  // stream with replay, and that ending twice leaves once.
  EXPECT_EQ(steps, (std::vector<std::string>{"join v:1 replay", "key", "leave"}));
  made.peer->close();
}
