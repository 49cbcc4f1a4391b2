#include "Pebble.h"

#include "CertCache.h"
#include "Loopback.h"
#include "Pki.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace rv::acme::test {

namespace {

// A port the kernel hands out for port 0 lies in its range for outgoing connections, where
// any test's connection may take it before the caller binds it again. Ports above that
// range (61000 and up) are only ever taken on purpose.
unsigned short freePort(int type) {
  static std::atomic<unsigned> next{static_cast<unsigned>(::getpid()) * 7919u};
  for (int attempt = 0; attempt < 200; ++attempt) {
    auto port = static_cast<unsigned short>(61000 + next.fetch_add(13) % 4500);
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return port;
  }
  return 0;
}

void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for cn signed by the issuer (or by itself when issuer is null).
CertPtr makeCert(const char* cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, bool ca, const char* san) {
  CertPtr c(X509_new());
  X509_set_version(c.get(), 2);
  unsigned char serial[12];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c.get()));
  BN_free(bn);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(c.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(c.get(), issuer ? X509_get_subject_name(issuer) : X509_get_subject_name(c.get()));
  X509_gmtime_adj(X509_getm_notBefore(c.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), 2 * 24 * 3600);
  X509_set_pubkey(c.get(), key);
  X509* signer = issuer ? issuer : c.get();
  if (ca) {
    addExt(c.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    addExt(c.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExt(c.get(), signer, NID_subject_alt_name, san);
    addExt(c.get(), signer, NID_ext_key_usage, "serverAuth");
  }
  X509_sign(c.get(), issuerKey ? issuerKey : key, EVP_sha256());
  return c;
}

bool writeFile(const std::string& path, const std::string& text) {
  std::string error;
  return CertCache::writePrivate(path, text, error);
}

}  // namespace

unsigned short freeTcpPort() { return freePort(SOCK_STREAM); }
unsigned short freeUdpPort() { return freePort(SOCK_DGRAM); }

std::string makeTempDir() {
  char tmpl[] = "/tmp/rv-acme-test-XXXXXX";
  return mkdtemp(tmpl) ? std::string(tmpl) : std::string();
}

Pebble::Pebble(const PebbleConfig& config) {
  dir_ = makeTempDir();
  KeyPtr caKey = generateP256Key(), key = generateP256Key();
  CertPtr ca = makeCert("rv test authority", caKey.get(), nullptr, nullptr, true, nullptr);
  CertPtr leaf = makeCert("localhost", key.get(), ca.get(), caKey.get(), false, "DNS:localhost,IP:127.0.0.1");
  port_ = freeTcpPort();
  managementPort_ = config.management ? freeTcpPort() : 0;
  std::string management = managementPort_ ? "127.0.0.1:" + std::to_string(managementPort_) : "";
  unsigned short dnsPort = freeUdpPort(), dnsManagement = freeTcpPort();
  std::ostringstream cfg;
  cfg << R"({"pebble":{"listenAddress":"127.0.0.1:)" << port_ << R"(","managementListenAddress":")" << management << R"(",)"
      << R"("certificate":")" << dir_ << R"(/cert.pem","privateKey":")" << dir_ << R"(/key.pem",)"
      << R"("httpPort":)" << config.httpPort << R"(,"tlsPort":)" << config.tlsPort
      << R"(,"ocspResponderURL":"","externalAccountBindingRequired":false)";
  if (config.validitySeconds) cfg << R"(,"certificateValidityPeriod":)" << config.validitySeconds;
  cfg << "}}";
  if (!writeFile(dir_ + "/ca.pem", certificatePem(ca.get())) ||
      !writeFile(dir_ + "/cert.pem", certificatePem(leaf.get())) ||
      !writeFile(dir_ + "/key.pem", privateKeyPem(key.get())) || !writeFile(dir_ + "/pebble.json", cfg.str())) {
    error_ = "cannot write pebble's files in " + dir_;
    return;
  }
  // The client trusts pebble's endpoint through the standard variable.
  ::setenv("SSL_CERT_FILE", (dir_ + "/ca.pem").c_str(), 1);

  std::string dnsAddr = "127.0.0.1:" + std::to_string(dnsPort);
  if (!spawn({"pebble-challtestsrv", "-defaultIPv4", "127.0.0.1", "-defaultIPv6", "", "-http01", "", "-https01", "",
              "-tlsalpn01", "", "-dns01", dnsAddr, "-management", "127.0.0.1:" + std::to_string(dnsManagement)},
             dir_ + "/dns.log") ||
      !waitForPort(dnsManagement)) {
    error_ = "pebble-challtestsrv did not start";
    return;
  }
  ::setenv("PEBBLE_VA_NOSLEEP", "1", 1);
  ::setenv("PEBBLE_WFE_NONCEREJECT", std::to_string(config.nonceRejectPercent).c_str(), 1);
  if (!spawn({"pebble", "-config", dir_ + "/pebble.json", "-dnsserver", dnsAddr}, dir_ + "/pebble.log") ||
      !waitForPort(port_)) {
    error_ = "pebble did not start";
    return;
  }
  ok_ = true;
}

Pebble::~Pebble() {
  for (auto it = children_.rbegin(); it != children_.rend(); ++it) stopProcess(*it);
  if (!dir_.empty()) std::filesystem::remove_all(dir_);
}

std::string Pebble::directoryUrl() const { return "https://127.0.0.1:" + std::to_string(port_) + "/dir"; }

std::string Pebble::logs() const {
  std::string out;
  for (const char* name : {"/pebble.log", "/dns.log"}) {
    std::ifstream in(dir_ + name);
    out += std::string(name) + ":\n" + std::string(std::istreambuf_iterator<char>(in), {});
  }
  return out;
}

bool Pebble::spawn(const std::vector<std::string>& argv, const std::string& logFile) {
  pid_t pid = spawnProcess(argv, {}, logFile);
  if (pid > 0) children_.push_back(pid);
  return pid > 0;
}

std::string Pebble::rootPem() const {
  if (!managementPort_) return {};
  auto got = tlsExchange(managementPort_, "localhost", "\x08http/1.1",
                         "GET /roots/0 HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n",
                         dir_ + "/ca.pem");
  size_t body = got.reply.find("-----BEGIN CERTIFICATE-----");
  return body == std::string::npos ? std::string() : got.reply.substr(body);
}

bool Pebble::waitForPort(unsigned short port) {
  // Bounded: the servers listen within a fraction of a second.
  for (int i = 0; i < 200; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (up) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace rv::acme::test
