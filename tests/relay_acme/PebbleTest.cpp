// The certificate manager against a real ACME authority (pebble) on loopback.
#include "CertCache.h"
#include "CertManager.h"
#include "Loopback.h"
#include "Pebble.h"
#include "Pki.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <thread>

namespace rv::acme {
namespace {

namespace net = boost::asio;
using net::ip::tcp;
using namespace std::chrono_literals;
using test::eventually;
using test::httpGet;
using test::Pebble;
using test::PebbleConfig;
using test::TlsExchange;

constexpr const char* kHost = "relay.test";

// The relay's side in miniature: a TLS listener on loopback with the manager attached,
// answering "ok" to served connections and closing challenge probes unserved.
class TlsHost {
 public:
  TlsHost(CertManagerOptions options, unsigned short port, unsigned short challengePort = 0)
      : tls_(net::ssl::context::tls_server) {
    options.log = [this](const std::string& line) {
      std::lock_guard lock(mu_);
      log_.push_back(line);
    };
    manager_ = std::make_unique<CertManager>(io_, std::move(options));
    manager_->attach(tls_);
    acceptor_.open(tcp::v4());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    acceptor_.listen();
    net::co_spawn(io_, accept(), net::detached);
    if (challengePort) {
      challenge_ = std::make_unique<ChallengeServer>(io_, *manager_);
      std::string error;
      EXPECT_TRUE(challenge_->listen("127.0.0.1", challengePort, error)) << error;
      challenge_->run([](const std::string& error) { ADD_FAILURE() << "challenge server ended: " << error; });
    }
    thread_ = std::thread([this] { io_.run(); });
  }
  ~TlsHost() {
    manager_->stop();
    work_.reset();
    io_.stop();
    thread_.join();
    challenge_.reset();
  }
  CertManager& manager() { return *manager_; }
  net::io_context& io() { return io_; }
  std::string log() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : log_) out += l + "\n";
    return out;
  }

 private:
  net::awaitable<void> accept() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket sock = co_await acceptor_.async_accept(net::redirect_error(net::use_awaitable, ec));
      if (ec) co_return;
      net::co_spawn(io_, serve(std::move(sock)), net::detached);
    }
  }
  net::awaitable<void> serve(tcp::socket sock) {
    net::ssl::stream<tcp::socket> s(std::move(sock), tls_);
    boost::system::error_code ec;
    co_await s.async_handshake(net::ssl::stream_base::server, net::redirect_error(net::use_awaitable, ec));
    if (ec || manager_->isChallengeConnection(s.native_handle())) co_return;
    // Read the client's request first: closing with unread data would reset the connection.
    char request[64];
    co_await s.async_read_some(net::buffer(request), net::redirect_error(net::use_awaitable, ec));
    if (ec) co_return;
    co_await net::async_write(s, net::buffer("ok", 2), net::redirect_error(net::use_awaitable, ec));
  }

  net::io_context io_;
  net::executor_work_guard<net::io_context::executor_type> work_ = net::make_work_guard(io_);
  net::ssl::context tls_;
  std::unique_ptr<CertManager> manager_;
  std::unique_ptr<ChallengeServer> challenge_;
  tcp::acceptor acceptor_{io_};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> log_;
};

std::string serialOf(X509* cert) {
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
  char* hex = BN_bn2hex(bn);
  std::string s = hex;
  OPENSSL_free(hex);
  BN_free(bn);
  return s;
}

unsigned fileMode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

class AcmeAgainstPebble : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = test::makeTempDir();
    ASSERT_FALSE(root_.empty());
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  CertManagerOptions options(const Pebble& pebble, bool http01 = false) {
    CertManagerOptions o;
    o.cacheDir = root_ + "/certs";
    o.host = kHost;
    o.directoryUrl = pebble.directoryUrl();
    o.http01 = http01;
    o.retryDelay = 1s;
    return o;
  }
  std::string root_;
};

TEST_F(AcmeAgainstPebble, FirstHandshakeObtainsOnlyForTheHost) {
  unsigned short port = test::freeTcpPort();
  Pebble pebble({.tlsPort = port, .httpPort = test::freeTcpPort()});
  ASSERT_TRUE(pebble.ok()) << pebble.error() << pebble.logs();
  TlsHost host(options(pebble), port);

  // Nothing is requested before the first handshake, which fails cleanly and starts it.
  EXPECT_FALSE(host.manager().hasCertificate());
  EXPECT_FALSE(test::tlsExchange(port, kHost).ok);
  TlsExchange h;
  ASSERT_TRUE(eventually([&] { return (h = test::tlsExchange(port, kHost, "\x08http/1.1", "hello")).ok; }))
      << host.log() << pebble.logs();
  ASSERT_TRUE(h.leaf);
  EXPECT_EQ(X509_check_host(h.leaf.get(), kHost, 0, 0, nullptr), 1);
  EXPECT_TRUE(h.chainSigned) << "served with the issuing chain";
  EXPECT_EQ(h.alpn, "http/1.1");
  EXPECT_EQ(h.reply, "ok");

  struct Case {
    const char* what;
    std::string name, alpn;
    bool ok;
    std::string chosen;
  } cases[] = {
      {"host in other case", "RELAY.test", "\x08http/1.1", true, "http/1.1"},
      {"other name", "other.test", "\x08http/1.1", false, ""},
      {"parent name", "test", "\x08http/1.1", false, ""},
      {"no name", "", "\x08http/1.1", false, ""},
      {"h2 is not spoken", kHost, std::string("\x02h2\x08http/1.1"), true, "http/1.1"},
      {"only h2: no protocol chosen", kHost, "\x02h2", true, ""},
      {"challenge probe without a pending challenge", kHost, "\x0a" "acme-tls/1", false, ""},
  };
  for (const auto& c : cases) {
    TlsExchange r = test::tlsExchange(port, c.name, c.alpn);
    EXPECT_EQ(r.ok, c.ok) << c.what;
    EXPECT_EQ(r.alpn, c.chosen) << c.what;
  }
  std::string log = host.log();
  EXPECT_EQ(log.find("other.test"), std::string::npos) << log;

  // Keys are private in the cache.
  EXPECT_EQ(fileMode(root_ + "/certs"), 0700u);
  EXPECT_EQ(fileMode(root_ + "/certs/account.key"), 0600u);
  EXPECT_EQ(fileMode(root_ + std::string("/certs/") + kHost + ".pem"), 0600u);
}

TEST_F(AcmeAgainstPebble, RestartServesTheCachedCertificateAndIssuesNothing) {
  unsigned short port = test::freeTcpPort();
  Pebble pebble({.tlsPort = port, .httpPort = test::freeTcpPort()});
  ASSERT_TRUE(pebble.ok()) << pebble.error() << pebble.logs();
  std::string serial;
  {
    TlsHost first(options(pebble), port);
    first.manager().start();
    ASSERT_TRUE(eventually([&] { return first.manager().hasCertificate(); })) << first.log() << pebble.logs();
    TlsExchange h = test::tlsExchange(port, kHost);
    ASSERT_TRUE(h.ok && h.leaf);
    serial = serialOf(h.leaf.get());
  }
  TlsHost second(options(pebble), port);
  second.manager().start();
  ASSERT_TRUE(eventually([&] { return second.manager().hasCertificate(); })) << second.log();
  TlsExchange h = test::tlsExchange(port, kHost);
  ASSERT_TRUE(h.ok && h.leaf);
  EXPECT_EQ(serialOf(h.leaf.get()), serial);
  std::string log = second.log();
  EXPECT_NE(log.find("cached certificate"), std::string::npos) << log;
  EXPECT_EQ(log.find("requesting"), std::string::npos) << log;
}

TEST_F(AcmeAgainstPebble, DamagedCachedCertificateIsReplaced) {
  unsigned short port = test::freeTcpPort();
  Pebble pebble({.tlsPort = port, .httpPort = test::freeTcpPort()});
  ASSERT_TRUE(pebble.ok()) << pebble.error() << pebble.logs();
  std::string path = root_ + "/certs/" + kHost + ".pem";
  std::string error;
  ASSERT_TRUE(CertCache(root_ + "/certs").ensureDir(error)) << error;
  ASSERT_TRUE(CertCache::writePrivate(path, "-----BEGIN PRIVATE KEY-----\ngarbage\n", error)) << error;
  TlsHost host(options(pebble), port);
  host.manager().start();
  ASSERT_TRUE(eventually([&] { return host.manager().hasCertificate(); })) << host.log() << pebble.logs();
  auto parts = splitCertificateFile(CertCache::read(path).value_or(""));
  EXPECT_TRUE(makeServed(parts.keyPem, parts.chainPem, kHost)) << "the cache holds the new certificate";
}

TEST_F(AcmeAgainstPebble, Http01WhenTheTlsProbeCannotReachUs) {
  unsigned short port = test::freeTcpPort(), httpPort = test::freeTcpPort();
  // Pebble's TLS probe goes to a closed port, so only HTTP-01 can succeed.
  Pebble pebble({.tlsPort = test::freeTcpPort(), .httpPort = httpPort});
  ASSERT_TRUE(pebble.ok()) << pebble.error() << pebble.logs();
  TlsHost host(options(pebble, true), port, httpPort);
  host.manager().start();
  ASSERT_TRUE(eventually([&] { return host.manager().hasCertificate(); })) << host.log() << pebble.logs();
  TlsExchange h = test::tlsExchange(port, kHost);
  ASSERT_TRUE(h.ok && h.leaf);
  EXPECT_TRUE(h.chainSigned);
  std::string log = host.log();
  EXPECT_NE(log.find("tls-alpn-01"), std::string::npos) << "tried first: " << log;
  EXPECT_EQ(httpGet(httpPort, "/.well-known/acme-challenge/unknownToken").substr(0, 12), "HTTP/1.1 404");
  EXPECT_EQ(httpGet(httpPort, "/").substr(0, 12), "HTTP/1.1 404");
}

TEST_F(AcmeAgainstPebble, RenewsAShortLivedCertificateBeforeItExpires) {
  unsigned short port = test::freeTcpPort();
  Pebble pebble({.tlsPort = port, .httpPort = test::freeTcpPort(), .validitySeconds = 12});
  ASSERT_TRUE(pebble.ok()) << pebble.error() << pebble.logs();
  TlsHost host(options(pebble), port);
  host.manager().start();
  ASSERT_TRUE(eventually([&] { return host.manager().hasCertificate(); })) << host.log() << pebble.logs();
  auto firstExpiry = host.manager().notAfter();
  TlsExchange first = test::tlsExchange(port, kHost);
  ASSERT_TRUE(first.ok && first.leaf);

  // Renewal comes once two thirds of the lifetime have passed, before the expiry.
  ASSERT_TRUE(eventually([&] { return host.manager().notAfter() > firstExpiry; })) << host.log() << pebble.logs();
  EXPECT_LT(std::chrono::system_clock::now(), firstExpiry + 1s);
  TlsExchange renewed = test::tlsExchange(port, kHost);
  ASSERT_TRUE(renewed.ok && renewed.leaf);
  EXPECT_NE(serialOf(renewed.leaf.get()), serialOf(first.leaf.get()));
  auto file = CertCache::read(root_ + std::string("/certs/") + kHost + ".pem");
  ASSERT_TRUE(file);
  auto parts = splitCertificateFile(*file);
  auto cached = makeServed(parts.keyPem, parts.chainPem, kHost);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->leaf.notAfter, host.manager().notAfter()) << "the renewed certificate is cached";
}

TEST(CertManagerRules, Port80ServerOnlyForTheDefaultHttpsAddress) {
  struct Case {
    const char* addr;
    bool serves;
  } cases[] = {{":443", true}, {":8443", false}, {"0.0.0.0:443", false}, {"", false}, {":4430", false}};
  for (const auto& c : cases) EXPECT_EQ(servesHttp01(c.addr), c.serves) << c.addr;
}

TEST(CertManagerRules, DirectoryFromOptionThenTestVariableThenLetsEncrypt) {
  ::unsetenv("RVRELAY_ACME_DIRECTORY");
  EXPECT_EQ(directoryUrlFor({}), kLetsEncryptDirectory);
  ::setenv("RVRELAY_ACME_DIRECTORY", "https://127.0.0.1:14000/dir", 1);
  EXPECT_EQ(directoryUrlFor({}), "https://127.0.0.1:14000/dir");
  CertManagerOptions o;
  o.directoryUrl = "https://ca.test/directory";
  EXPECT_EQ(directoryUrlFor(o), "https://ca.test/directory");
  ::unsetenv("RVRELAY_ACME_DIRECTORY");
}

}  // namespace
}  // namespace rv::acme
