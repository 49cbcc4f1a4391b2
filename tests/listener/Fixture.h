// A stream server that is not started: connections are socket pairs adopted as the
// accept step would take them, each pass runs on the test's thread, and the clock is
// stepped by the test.
#pragma once

#include "StreamServer.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

// A talkback whose microphone plays what the test queues, and which records voices.
class FakeTalk : public TalkSink {
 public:
  bool live = false;
  std::deque<float> mic;
  std::vector<std::pair<int32_t, uint32_t>> voices;  // listener, samples

  bool micOn() override { return live; }
  bool micLive() override { return live; }
  void setMicOn(bool) override {}
  void setGate(bool) override {}
  void setRate(double) override {}
  uint32_t micAvailable() override { return static_cast<uint32_t>(mic.size()); }
  void micRead(float* d, uint32_t n) override {
    for (uint32_t i = 0; i < n; ++i) {
      d[i] = mic.front();
      mic.pop_front();
    }
  }
  void micSkip(uint32_t n) override { mic.erase(mic.begin(), mic.begin() + n); }
  void clientVoice(int32_t id, const int16_t*, uint32_t n, uint32_t) override {
    voices.emplace_back(id, n);
  }
  bool clientTalking() override { return false; }
  float takeMicPeak() override { return 0; }
  float takeClientPeak() override { return 0; }
  std::string micListBlob() override { return "\n"; }
  void setMicDevice(const std::string&) override {}
  std::string outListBlob() override { return "\n"; }
  void setOutputDevice(const std::string&) override {}
};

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
    for (;;) {
      if (buffer.size() < 2) break;
      size_t len = static_cast<uint8_t>(buffer[1]) & 0x7F;
      size_t head = 2;
      if (len == 126) {
        if (buffer.size() < 4) break;
        len = (size_t(uint8_t(buffer[2])) << 8) | uint8_t(buffer[3]);
        head = 4;
      } else if (len == 127) {
        if (buffer.size() < 10) break;
        len = 0;
        for (int i = 2; i < 10; ++i) len = (len << 8) | uint8_t(buffer[size_t(i)]);
        head = 10;
      }
      if (buffer.size() < head + len) break;
      out.emplace_back(uint8_t(buffer[0]) & 0x0F, buffer.substr(head, len));
      buffer.erase(0, head + len);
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
    std::string f;
    f += static_cast<char>((fin ? 0x80 : 0) | opcode);
    size_t n = payload.size();
    if (n <= 125) {
      f += static_cast<char>(0x80 | n);
    } else {
      f += static_cast<char>(0x80 | 126);
      f += static_cast<char>((n >> 8) & 0xFF);
      f += static_cast<char>(n & 0xFF);
    }
    const char mask[4] = {0x0A, 0x1B, 0x2C, 0x3D};
    f.append(mask, 4);
    for (size_t i = 0; i < n; ++i) f += static_cast<char>(payload[i] ^ mask[i % 4]);
    return f;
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
    s.talkback = &talk;
    s.accountState.store(2);
    s.sharing.store(true);
  }
  void TearDown() override {
    for (auto& c : s.conns()) {
      if (c.socket >= 0) ::close(c.socket);
      c.socket = -1;
    }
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
  StreamServer::Conn* conn(const Peer& p) {
    for (auto& c : s.conns()) {
      if (c.socket == p.id) return &c;
    }
    return nullptr;
  }
  // Puts interleaved stereo frames into the mix ring as the feeding source would.
  void feed(const std::vector<float>& frames) {
    for (size_t i = 0; i < frames.size() / 2; ++i) {
      size_t slot = (s.mixWritten + i) % StreamServer::kRingFrames;
      s.mixRing[2 * slot] = frames[2 * i];
      s.mixRing[2 * slot + 1] = frames[2 * i + 1];
    }
    s.mixWritten += frames.size() / 2;
  }

 private:
  int viewers_ = 0;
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
