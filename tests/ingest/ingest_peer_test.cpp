/*
 * Checks how the user at the far end of a loopback TCP connection is found. The lookup runs first
 * on a fixed table of socket rows, next comes the address text that serves as its key, and last
 * the whole path on a real connection from a forked child. The child takes on the wanted user id
 * before it connects, so the answer is known in advance. Trying a second user works only as root
 * and is skipped otherwise.
 */
#include "IngestPeer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

const char* kTable =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n"
    "   0: 0100007F:24CB 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1 "
    "1 0\n"
    "   1: 0100007F:24CB 0100007F:A0B1 01 00000000:00000000 00:00000000 00000000     0        0 2 "
    "1 0\n"
    "   2: 0100007F:A0B1 0100007F:24CB 01 00000000:00000000 00:00000000 00000000  1000        0 3 "
    "1 0\n"
    "   3: 0100007F:A0B2 0100007F:24CB 01 00000000:00000000 00:00000000 00000000  12x4        0 4 "
    "1 0\n"
    "   4: 0100007F:A0B3 0100007F:24CB 01 00000000:00000000 00:00000000 00000000 99999999999  0 5 "
    "1 0";

TEST(IngestPeer, ProcTableLookup) {
  struct Case {
    const char* what;
    const char* local;
    const char* remote;
    std::optional<uint32_t> want;
  } cases[] = {
      {"the peer's own row, not ours", "0100007F:A0B1", "0100007F:24CB", 1000u},
      {"lower-case hex matches", "0100007f:a0b1", "0100007f:24cb", 1000u},
      {"our end of the same pair", "0100007F:24CB", "0100007F:A0B1", 0u},
      {"no such connection", "0100007F:A0B9", "0100007F:24CB", std::nullopt},
      {"a uid that is not a number", "0100007F:A0B2", "0100007F:24CB", std::nullopt},
      {"a uid beyond 32 bits, last line unterminated", "0100007F:A0B3", "0100007F:24CB",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(procTcpOwner(kTable, c.local, c.remote), c.want);
  }
  EXPECT_EQ(procTcpOwner("", "0100007F:A0B1", "0100007F:24CB"), std::nullopt);
}

TEST(IngestPeer, AddressForm) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(9419);
  inet_pton(AF_INET, "127.0.0.1", &in.sin_addr);
  EXPECT_EQ(procTcpAddress(reinterpret_cast<sockaddr*>(&in)), "0100007F:24CB");
}

// Accepts one loopback connection from a child that first drops to `uid`.
std::optional<uint32_t> peerUidOfChildAs(uid_t uid) {
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is 0, so the kernel picks a free one and getsockname writes it back. This
  // must come before the fork, because the child connects using its copy of addr.
  if (lfd < 0 || bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(lfd, 1) != 0 || getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return std::nullopt;
  pid_t pid = fork();
  if (pid == 0) {
    // The group goes first: once the user id is dropped, the process may no longer change its
    // group.
    if (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) _exit(2);
    int cfd = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(cfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(3);
    char byte;
    (void)!read(cfd, &byte, 1);  // hold the connection until the parent is done
    _exit(0);
  }
  // A child that fails before connecting never makes the listener readable, so the wait ends after
  // 5 seconds with an empty result.
  pollfd p{lfd, POLLIN, 0};
  std::optional<uint32_t> result;
  if (poll(&p, 1, 5000) == 1) {
    int afd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    result = ingestPeerUid(afd);
    if (result && *result == uint32_t(geteuid()))
      EXPECT_TRUE(ingestPeerIsOwnUser(afd));
    else
      EXPECT_FALSE(ingestPeerIsOwnUser(afd));
    // Closing ends the child's read, so it must come before waitpid or both processes would wait
    // on each other.
    close(afd);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  close(lfd);
  return result;
}

TEST(IngestPeer, FindsTheConnectingUser) {
  EXPECT_EQ(peerUidOfChildAs(geteuid()), uint32_t(geteuid()));
  if (geteuid() != 0) GTEST_SKIP() << "switching to another user needs root";
  EXPECT_EQ(peerUidOfChildAs(65534), 65534u);
}

}  // namespace
