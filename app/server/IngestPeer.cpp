/*
 * Finds which user owns the other end of a TCP connection by looking it up in the kernel's socket
 * tables under /proc/net. ingestPeerUid writes both addresses of the connection the way the tables
 * print them, procTcpOwner finds the matching row and reads its uid, and ingestPeerIsOwnUser
 * compares that with this process. A peer on another machine has no such row, so it ends as an
 * unknown owner, just as a failed lookup does.
 */
#include "IngestPeer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

// Takes the token off the front of `line`, so repeated calls walk the columns. Once the line is
// used up it keeps returning empty tokens.
std::string_view nextToken(std::string_view& line) {
  size_t start = line.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    line = {};
    return {};
  }
  line.remove_prefix(start);
  size_t end = line.find(' ');
  std::string_view token = line.substr(0, end);
  line.remove_prefix(end == std::string_view::npos ? line.size() : end);
  return token;
}

bool sameHex(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'f') x = char(x - 32);
    if (y >= 'a' && y <= 'f') y = char(y - 32);
    if (x != y) return false;
  }
  return true;
}

// Reads until the end because files under /proc do not report their size in advance. A file that
// cannot be opened gives empty text, in which no row is found.
std::string readAll(const char* path) {
  std::string text;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[16384];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, size_t(n));
  close(fd);
  return text;
}

// The v4-mapped IPv6 form of an IPv4 table address, as tcp6 lists it.
std::string mappedV6(std::string_view v4) {
  // Eight address digits, a colon and four port digits make 13; other lengths are not IPv4
  // entries. The prefix is the three leading address words as a little-endian machine prints them.
  if (v4.size() != 13) return {};
  return "0000000000000000FFFF0000" + std::string(v4);
}

}  // namespace

std::optional<uint32_t> procTcpOwner(std::string_view table, std::string_view local,
                                     std::string_view remote) {
  size_t pos = table.find('\n');  // skip the heading
  while (pos != std::string_view::npos && pos + 1 < table.size()) {
    size_t end = table.find('\n', pos + 1);
    std::string_view line = table.substr(
        pos + 1, end == std::string_view::npos ? std::string_view::npos : end - pos - 1);
    pos = end;
    // The uid is the eighth column. A shorter line leaves the remaining fields empty.
    std::string_view fields[8];
    for (auto& f : fields) f = nextToken(line);
    // sl local rem st tx:rx tr:when retrnsmt uid
    if (!sameHex(fields[1], local) || !sameHex(fields[2], remote)) continue;
    uint64_t uid = 0;
    // Ten digits are enough for the largest 32-bit uid, 4294967295, and cannot overflow the 64-bit
    // sum. The first matching row decides: an unreadable uid there ends the search without an
    // answer.
    if (fields[7].empty() || fields[7].size() > 10) return std::nullopt;
    for (char c : fields[7]) {
      if (c < '0' || c > '9') return std::nullopt;
      uid = uid * 10 + uint64_t(c - '0');
    }
    if (uid > UINT32_MAX) return std::nullopt;
    return uint32_t(uid);
  }
  return std::nullopt;
}

std::string procTcpAddress(const sockaddr* addr) {
  char text[64];
  if (addr->sa_family == AF_INET) {
    sockaddr_in in;
    std::memcpy(&in, addr, sizeof in);
    // The kernel prints the raw 32-bit address word and the port in host order.
    std::snprintf(text, sizeof text, "%08X:%04X", unsigned(in.sin_addr.s_addr),
                  unsigned(ntohs(in.sin_port)));
    return text;
  }
  if (addr->sa_family == AF_INET6) {
    sockaddr_in6 in6;
    std::memcpy(&in6, addr, sizeof in6);
    // An IPv6 address is printed as four separate 32-bit words, each in the machine's own byte
    // order.
    uint32_t words[4];
    std::memcpy(words, &in6.sin6_addr, sizeof words);
    std::snprintf(text, sizeof text, "%08X%08X%08X%08X:%04X", unsigned(words[0]),
                  unsigned(words[1]), unsigned(words[2]), unsigned(words[3]),
                  unsigned(ntohs(in6.sin6_port)));
    return text;
  }
  return {};
}

std::optional<uint32_t> ingestPeerUid(int fd) {
  // sockaddr_storage has room for either address family, which is not known before the calls.
  sockaddr_storage ours{}, theirs{};
  socklen_t oursLen = sizeof ours, theirsLen = sizeof theirs;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &oursLen) != 0 ||
      getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &theirsLen) != 0)
    return std::nullopt;
  // The peer's socket is listed with its own address as local and ours as remote.
  std::string local = procTcpAddress(reinterpret_cast<sockaddr*>(&theirs));
  // Swapping the two would find this process's own socket, and so its own uid, whoever the peer
  // is.
  std::string remote = procTcpAddress(reinterpret_cast<sockaddr*>(&ours));
  if (local.empty() || remote.empty()) return std::nullopt;
  if (ours.ss_family == AF_INET) {
    if (auto uid = procTcpOwner(readAll("/proc/net/tcp"), local, remote)) return uid;
    // A dual-stack client socket shows up in tcp6 with v4-mapped addresses.
    return procTcpOwner(readAll("/proc/net/tcp6"), mappedV6(local), mappedV6(remote));
  }
  return procTcpOwner(readAll("/proc/net/tcp6"), local, remote);
}

bool ingestPeerIsOwnUser(int fd) {
  auto uid = ingestPeerUid(fd);
  // An unknown owner counts as a different user. The comparison uses the effective uid, the one
  // that applies to what this process does.
  return uid && *uid == uint32_t(geteuid());
}
