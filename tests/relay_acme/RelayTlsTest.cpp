// rvrelay serve in TLS mode with certificates from pebble, and an agent linking to it:
// the agent checks the relay's certificate against pebble's root, and a listener's
// request through the relay reaches the app behind the agent.
#include "Loopback.h"
#include "Pebble.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

namespace rv::acme {
namespace {

using namespace std::chrono_literals;
using test::eventually;

// The app's listener port in miniature: answers every request with "app-ok".
class FakeApp {
 public:
  FakeApp() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeApp() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  unsigned short port() const { return port_; }
  int requests() const { return requests_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      timeval tv{5, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string req;
      char buf[2048];
      for (ssize_t n; req.find("\r\n\r\n") == std::string::npos && (n = ::recv(c, buf, sizeof buf, 0)) > 0;)
        req.append(buf, static_cast<size_t>(n));
      ++requests_;
      std::string res = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 6\r\nConnection: close\r\n\r\napp-ok";
      ::send(c, res.data(), res.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }

  int fd_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

TEST(RelayOverTls, AgentLinksAndListenersReachTheAppWithAnIssuedCertificate) {
  const std::string host = "localhost";
  unsigned short port = test::freeTcpPort();
  test::Pebble pebble({.tlsPort = port, .httpPort = test::freeTcpPort(), .management = true});
  ASSERT_TRUE(pebble.ok()) << pebble.error() << pebble.logs();
  std::string dir = test::makeTempDir();
  std::filesystem::create_directories(dir + "/data");
  std::ofstream(dir + "/data/id.secret") << "test-session-secret\n";
  std::ofstream(dir + "/data/owner.key") << "owner-key-for-tests\n";

  std::string addr = "127.0.0.1:" + std::to_string(port);
  pid_t relay = test::spawnProcess({RVRELAY_BIN, "serve", "-host", host, "-addr", addr, "-data", dir + "/data",
                                    "-rtc-port", "0"},
                                   {"RVRELAY_ACME_DIRECTORY=" + pebble.directoryUrl()}, dir + "/relay.log");
  ASSERT_GT(relay, 0);
  FakeApp app;
  pid_t agent = 0;
  auto cleanup = [&] {
    test::stopProcess(agent);
    test::stopProcess(relay);
  };

  bool served = eventually([&] { return test::tlsExchange(port, host).ok; });
  EXPECT_TRUE(served) << test::readFile(dir + "/relay.log") << pebble.logs();
  std::string root = pebble.rootPem();
  EXPECT_FALSE(root.empty());
  std::ofstream(dir + "/root.pem") << root;
  if (!served || root.empty()) {
    cleanup();
    std::filesystem::remove_all(dir);
    return;
  }

  // The agent trusts only pebble's root: the link stands only on the issued chain.
  agent = test::spawnProcess({RVRELAY_BIN, "agent", "-server", "https://" + host + ":" + std::to_string(port),
                              "-port", std::to_string(app.port())},
                             {"SSL_CERT_FILE=" + dir + "/root.pem", "RVRELAY_KEY=owner-key-for-tests"},
                             dir + "/agent.log");
  const std::string linkLine = "Your relay link: ";
  std::string agentLog, link;
  bool linked = eventually([&] {
    agentLog = test::readFile(dir + "/agent.log");
    size_t at = agentLog.find(linkLine);
    size_t end = at == std::string::npos ? at : agentLog.find('\n', at);
    if (end == std::string::npos) return false;
    link = agentLog.substr(at + linkLine.size(), end - at - linkLine.size());
    return true;
  });
  EXPECT_TRUE(linked) << agentLog << test::readFile(dir + "/relay.log");
  if (linked) {
    // The link names the public host (port 443); the test copy listens on another port.
    std::string prefix = "https://" + host + "/s/";
    ASSERT_EQ(link.substr(0, prefix.size()), prefix) << link;
    std::string path = link.substr(prefix.size() - 3) + "/";
    auto got = test::tlsExchange(port, host, "\x08http/1.1",
                                 "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n",
                                 dir + "/root.pem");
    EXPECT_TRUE(got.ok);
    EXPECT_NE(got.reply.find("app-ok"), std::string::npos) << got.reply << test::readFile(dir + "/relay.log");
    EXPECT_GE(app.requests(), 1);
  }
  cleanup();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace rv::acme
