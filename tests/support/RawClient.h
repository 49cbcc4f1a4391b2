// A raw TCP client on loopback for talking to a started server byte for byte.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool ok() const { return fd_ >= 0; }

  bool send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // Waits up to `ms` for at least `want` buffered bytes or the end of the stream.
  bool fill(size_t want, int ms = 3000) {
    while (buffer_.size() < want && !eof_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, ms) <= 0) return false;
      char chunk[65536];
      ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) {
        eof_ = true;
        break;
      }
      buffer_.append(chunk, static_cast<size_t>(n));
    }
    return buffer_.size() >= want;
  }

  // Everything until the server closes (or `ms` in all have passed).
  std::string readAll(int ms = 3000) {
    readToEnd(ms);
    std::string out;
    out.swap(buffer_);
    return out;
  }

  // True once the server has closed the connection (within `ms` in all, however much it
  // keeps sending meanwhile).
  bool closedByPeer(int ms = 3000) {
    readToEnd(ms);
    return eof_;
  }

  // Reads until the end of the stream, `ms` in all at most.
  void readToEnd(int ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!eof_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !fill(buffer_.size() + 1, int(left.count()))) break;
    }
  }

  // A response head, up to and including its blank line.
  std::string readHead(int ms = 3000) {
    for (;;) {
      size_t end = buffer_.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::string head = buffer_.substr(0, end + 4);
        buffer_.erase(0, end + 4);
        return head;
      }
      if (!fill(buffer_.size() + 1, ms)) return {};
    }
  }

  // One unmasked server frame; opcode -1 when none arrives.
  std::pair<int, std::string> readFrame(int ms = 3000) {
    for (;;) {
      auto f = takeFrame(buffer_);
      if (f.first >= 0) return f;
      if (!fill(buffer_.size() + 1, ms)) return {-1, {}};
    }
  }

  // Takes one whole unmasked server frame off the front of `buffer`: (opcode, payload),
  // or opcode -1 (and the buffer untouched) while it is incomplete.
  static std::pair<int, std::string> takeFrame(std::string& buffer) {
    if (buffer.size() < 2) return {-1, {}};
    size_t len = static_cast<uint8_t>(buffer[1]) & 0x7F;
    size_t header = 2;
    if (len == 126) {
      if (buffer.size() < 4) return {-1, {}};
      len = (size_t(static_cast<uint8_t>(buffer[2])) << 8) | static_cast<uint8_t>(buffer[3]);
      header = 4;
    } else if (len == 127) {
      if (buffer.size() < 10) return {-1, {}};
      len = 0;
      for (size_t i = 2; i < 10; ++i) len = (len << 8) | static_cast<uint8_t>(buffer[i]);
      header = 10;
    }
    if (buffer.size() < header + len) return {-1, {}};
    int opcode = static_cast<uint8_t>(buffer[0]) & 0x0F;
    std::string payload = buffer.substr(header, len);
    buffer.erase(0, header + len);
    return {opcode, payload};
  }

  // The next frame that is not a periodic message (people list) of the server.
  std::pair<int, std::string> readMessage(int ms = 3000) {
    for (;;) {
      auto f = readFrame(ms);
      if (f.first == 1 && f.second.rfind("{\"type\":\"people\"", 0) == 0) continue;
      return f;
    }
  }

  // Opcodes of every frame until the server closes; -1 last when it never closed.
  std::vector<int> opcodesUntilClosed(int ms = 3000) {
    std::vector<int> ops;
    for (;;) {
      auto f = readFrame(ms);
      if (f.first < 0) {
        if (!eof_) ops.push_back(-1);
        return ops;
      }
      ops.push_back(f.first);
    }
  }

  // A masked client frame, as a browser sends it.
  static std::string maskedFrame(int opcode, const std::string& payload, bool fin = true) {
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

 private:
  int fd_ = -1;
  std::string buffer_;
  bool eof_ = false;
};
