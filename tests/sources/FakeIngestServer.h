// The server end of the ingest protocol on a loopback port, for client tests: accepts
// one client at a time, collects what it sends as messages, writes server messages.
// Every wait is bounded and ends by itself.
#pragma once

#include "Ingest.h"
#include "IngestReader.h"
#include "IngestWriter.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct ClientMsg {
  uint32_t type;
  uint32_t arg;
  std::string payload;
};

class FakeIngestServer {
 public:
  // Port 0 picks a free one.
  explicit FakeIngestServer(int port = 0) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 4) != 0) {
      ::close(listen_);
      listen_ = -1;
      return;
    }
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~FakeIngestServer() {
    dropClient();
    if (listen_ >= 0) ::close(listen_);
  }
  FakeIngestServer(const FakeIngestServer&) = delete;
  FakeIngestServer& operator=(const FakeIngestServer&) = delete;

  bool ok() const { return listen_ >= 0; }
  int port() const { return port_; }

  // A port that was free a moment ago and has nobody listening now.
  static int freePort() {
    FakeIngestServer s;
    return s.port();
  }

  bool accept(int ms = 5000) {
    dropClient();
    pollfd p{listen_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    client_ = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    return client_ >= 0;
  }

  void dropClient() {
    if (client_ >= 0) ::close(client_);
    client_ = -1;
    closed_ = false;
    in_.clear();
    msgs.clear();
  }

  bool send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(client_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += size_t(n);
    }
    return true;
  }
  bool sendMsg(uint32_t type, uint32_t arg, const std::string& payload = {}) {
    return send(ingestToClient(type, arg, payload));
  }

  // Reads until pred(msgs) holds, the client closes, or ms pass. Returns pred's last answer.
  bool until(const std::function<bool(const std::vector<ClientMsg>&)>& pred, int ms = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred(msgs)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || closed_) return pred(msgs);
      pollfd p{client_, POLLIN, 0};
      if (::poll(&p, 1, int(left.count())) <= 0) continue;
      char buf[65536];
      ssize_t n = ::recv(client_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;
        continue;
      }
      in_.append(buf, size_t(n));
      size_t used = 0;
      for (;;) {
        IngestResult r = readIngestFromClient(std::string_view(in_).substr(used));
        if (r.status != IngestRead::Message) break;
        msgs.push_back({r.msg.type, r.msg.arg, std::string(r.msg.payload)});
        used += r.msg.size;
      }
      in_.erase(0, used);
    }
    return true;
  }

  // True when the client closed its end (reads until then, up to ms).
  bool closedWithin(int ms) {
    until([this](const std::vector<ClientMsg>&) { return closed_; }, ms);
    return closed_;
  }

  static size_t count(const std::vector<ClientMsg>& m, uint32_t type) {
    size_t n = 0;
    for (const ClientMsg& x : m) n += x.type == type;
    return n;
  }
  static std::vector<ClientMsg> only(const std::vector<ClientMsg>& m, uint32_t type) {
    std::vector<ClientMsg> out;
    for (const ClientMsg& x : m)
      if (x.type == type) out.push_back(x);
    return out;
  }

  std::vector<ClientMsg> msgs;

 private:
  int listen_ = -1;
  int port_ = 0;
  int client_ = -1;
  bool closed_ = false;
  std::string in_;
};
