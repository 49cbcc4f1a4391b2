// A stream server that is not started: connections are socket pairs adopted as the
// accept step would take them, each pass runs on the test's thread, and the clock is
// stepped by the test.
#pragma once

#include "FakeTalk.h"
#include "Ingest.h"
#include "IngestWriter.h"
#include "RawClient.h"
#include "StreamServer.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

// The page's end of one connection.
class Peer {
 public:
  int fd = -1;
  int id = -1;  // the server's end: the listener id
  std::string buffer;
  bool closed = false;
  // Runs one server pass: a send that would block lets the server read meanwhile.
  std::function<void()> pump;

  ~Peer() {
    if (fd >= 0) ::close(fd);
  }
  void send(const std::string& bytes) const {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        done += size_t(n);
      } else if (n < 0 && errno == EAGAIN && pump) {
        pump();
      } else {
        return;
      }
    }
  }
  void drain() {
    char chunk[65536];
    for (;;) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n > 0) {
        buffer.append(chunk, size_t(n));
        continue;
      }
      if (n == 0) closed = true;
      return;
    }
  }
  // Every whole server frame received so far: (opcode, payload).
  std::vector<std::pair<int, std::string>> frames() {
    drain();
    std::vector<std::pair<int, std::string>> out;
    for (auto f = RawClient::takeFrame(buffer); f.first >= 0; f = RawClient::takeFrame(buffer)) {
      out.push_back(std::move(f));
    }
    return out;
  }
  // Text frames only, people lists left out.
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (auto& [op, p] : frames()) {
      if (op == 1 && p.rfind("{\"type\":\"people\"", 0) != 0) out.push_back(p);
    }
    return out;
  }
  std::vector<std::string> binaries() {
    std::vector<std::string> out;
    for (auto& [op, p] : frames()) {
      if (op == 2) out.push_back(p);
    }
    return out;
  }

  static std::string masked(int opcode, const std::string& payload, bool fin = true) {
    return RawClient::maskedFrame(opcode, payload, fin);
  }
  void text(const std::string& json) const { send(masked(1, json)); }
  void binary(const std::string& bytes) const { send(masked(2, bytes)); }
};

class ServerFixture : public ::testing::Test {
 protected:
  StreamServer s;
  FakeTalk talk;
  uint64_t now = 1000000;

  void SetUp() override {
    s.setClock([this] { return now; });
    s.setTalkback(&talk);
    s.accountState.store(2);
    s.setSharing(true);
  }
  void TearDown() override {
    s.closeConnsForTest();
  }

  void pass(int n = 1) {
    for (int i = 0; i < n; ++i) s.runPassForTest();
  }

  // Opens a WebSocket on `target` and reads past the 101 (and the hello, if any).
  std::unique_ptr<Peer> join(const std::string& target, const std::string& headers = "") {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    auto p = std::make_unique<Peer>();
    p->fd = fds[1];
    p->id = fds[0];
    p->pump = [this] { pass(); };
    s.adoptForTest(fds[0], false);
    p->send("GET " + target + " HTTP/1.1\r\nHost: x\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
            headers + "\r\n");
    pass(2);
    p->drain();
    size_t end = p->buffer.find("\r\n\r\n");
    EXPECT_NE(end, std::string::npos) << target;
    if (end != std::string::npos) p->buffer.erase(0, end + 4);
    return p;
  }
  std::unique_ptr<Peer> listener(const std::string& query = "") {
    auto p = join("/ws3?v=" + std::to_string(++viewers_) + query);
    auto t = p->texts();
    EXPECT_FALSE(t.empty());
    if (!t.empty()) {
      EXPECT_EQ(t[0].rfind("{\"type\":\"hello\"", 0), 0u);
    }
    return p;
  }
  // A plain HTTP request on a new connection; the answer until the server closes.
  std::string http(const std::string& request, int passes = 4) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    Peer p;
    p.fd = fds[1];
    p.pump = [this] { pass(); };
    s.adoptForTest(fds[0], false);
    p.send(request);
    for (int i = 0; i < passes && !p.closed; ++i) {
      pass();
      p.drain();
    }
    return p.buffer;
  }
  StreamServer::Conn* conn(const Peer& p) { return s.connForTest(p.id); }
  // The studio's transport flags, as the feeding ingest client sends them without sound
  // (a bare transport), taken at the next pass. That client says hello on first use.
  void transport(uint32_t flags) {
    if (!studio_) {
      int fds[2];
      EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
      studio_ = std::make_unique<Peer>();
      studio_->fd = fds[1];
      studio_->pump = [this] { pass(); };
      s.adoptForTest(fds[0], true);
      std::string hello;
      appendIngestToServer(hello, IngestHello, 2);
      studio_->send(hello);
      pass();
    }
    std::string bare;
    appendIngestTransport(bare, flags, 0.0);
    studio_->send(bare);
  }
  // Puts interleaved stereo frames into the mix ring as the feeding source would.
  void feed(const std::vector<float>& frames) {
    EXPECT_TRUE(s.mixRingForTest().write(frames.data(), static_cast<uint32_t>(frames.size() / 2)));
  }

 private:
  int viewers_ = 0;
  std::unique_ptr<Peer> studio_;
};

inline uint32_t u32(const std::string& s, size_t at) {
  uint32_t v;
  std::memcpy(&v, s.data() + at, 4);
  return v;
}

inline std::string talkFrame(uint32_t rate, const std::vector<int16_t>& samples) {
  std::string f = "TALK";
  f.append(reinterpret_cast<const char*>(&rate), 4);
  f.append(reinterpret_cast<const char*>(samples.data()), samples.size() * 2);
  return f;
}
