// A stream server that is never started: the test hands it connected socket pairs as
// if accepted, steps its clock and runs its passes on the test's own thread.
#pragma once

#include "FakeTalk.h"
#include "Ingest.h"
#include "IngestReader.h"
#include "IngestWriter.h"
#include "StreamServer.h"
#include "WsFrame.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

struct Got {
  uint32_t type;
  uint32_t arg;
  std::string payload;
};

class ServerHarness : public ::testing::Test {
 protected:
  void SetUp() override {
    server.setClock([this] { return now; });
    server.setMixTapForTest([this](const float* frames, uint32_t count) {
      for (uint32_t i = 0; i < count; ++i) tapped.push_back(frames[2 * i]);
      mixTotal += count;
    });
  }
  void TearDown() override {
    for (int fd : ours) ::close(fd);
    server.closeConnsForTest();
  }

  // Our end of a new connection that the server holds as ingest or listener.
  int connect(bool ingest) {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
    server.adoptForTest(sv[0], ingest);
    ours.push_back(sv[1]);
    serverFd[sv[1]] = sv[0];
    return sv[1];
  }
  int ingest(uint32_t version = 3, uint32_t role = 0) {
    int fd = connect(true);
    std::string hello;
    appendIngestToServer(hello, IngestHello, version);
    if (role) appendIngestToServer(hello, IngestRole, role);
    put(fd, hello);
    return fd;
  }
  int listener(const std::string& name = "") {
    int fd = connect(false);
    StreamServer::Conn* c = server.connForTest(idOf(fd));
    c->ws = true;
    c->name = name;
    return fd;
  }
  // The server's socket number (the listener id) for our end.
  int32_t idOf(int fd) { return serverFd[fd]; }
  void hangUp(int fd) {
    ::close(fd);
    std::erase(ours, fd);
  }

  void put(int fd, const std::string& bytes) {
    size_t at = 0;
    while (at < bytes.size()) {
      ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n > 0) {
        at += size_t(n);
      } else {
        pass();  // let the server drain its side
      }
    }
  }
  void sound(int fd, uint32_t frames, float value, uint32_t flags = kIngestPlaying) {
    std::vector<float> f(size_t(frames) * 2, value);
    std::string out;
    appendIngestTransport(out, flags, 1.0);
    appendIngestSound(out, f.data(), frames);
    put(fd, out);
  }
  void message(int fd, uint32_t type, uint32_t arg, const std::string& payload = {}) {
    std::string out;
    appendIngestToServer(out, type, arg, payload);
    put(fd, out);
  }

  void pass(int n = 1) {
    for (int i = 0; i < n; ++i) server.runPassForTest();
  }
  void step(uint64_t ms) {
    now += ms;
    pass();
  }

  std::string drain(int fd) {
    std::string all;
    char buf[65536];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) all.append(buf, size_t(n));
    return all;
  }
  // Whole messages received so far; a partly received one waits for the next call.
  std::vector<Got> ingestMessages(int fd) {
    std::string& in = partial[fd];
    in += drain(fd);
    std::vector<Got> out;
    size_t used = 0;
    while (true) {
      IngestResult r = readIngestFromServer(std::string_view(in).substr(used));
      EXPECT_NE(r.status, IngestRead::Malformed);
      if (r.status != IngestRead::Message) break;
      out.push_back({r.msg.type, r.msg.arg, std::string(r.msg.payload)});
      used += r.msg.size;
    }
    in.erase(0, used);
    return out;
  }
  std::vector<std::string> wsTexts(int fd) {
    std::string in = drain(fd);
    std::vector<std::string> out;
    std::string_view rest(in);
    WsFrame frame;
    size_t used = 0;
    while (readWsFrame(rest, frame, used) == WsRead::Frame) {
      if (frame.opcode == 1) out.push_back(frame.payload);
      rest.remove_prefix(used);
    }
    return out;
  }
  static std::vector<Got> ofType(const std::vector<Got>& all, uint32_t type) {
    std::vector<Got> out;
    for (const auto& g : all)
      if (g.type == type) out.push_back(g);
    return out;
  }

  // Left samples the mix ring took since the last call.
  std::vector<float> mixed() { return std::exchange(tapped, {}); }

  uint64_t now = 5'000'000;
  std::vector<float> tapped;  // left samples the ring took, not yet asked for
  uint64_t mixTotal = 0;      // frames the ring took since the start
  StreamServer server;
  std::vector<int> ours;
  std::map<int, int> serverFd;
  std::map<int, std::string> partial;
};
