// Test fixture: a private ACME authority on loopback. Makes a CA and a certificate for
// pebble's own HTTPS endpoint (trusted through SSL_CERT_FILE), writes pebble's config with
// chosen ports, starts pebble-challtestsrv as its DNS (every name is 127.0.0.1) and pebble
// with PEBBLE_VA_NOSLEEP=1, and stops both when it goes.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace rv::acme::test {

struct PebbleConfig {
  unsigned short tlsPort = 0;       // where the validator sends TLS-ALPN-01 probes
  unsigned short httpPort = 0;      // where it sends HTTP-01 requests
  unsigned validitySeconds = 0;     // 0: pebble's default lifetime
  unsigned nonceRejectPercent = 20; // pebble rejects this share of good nonces
  bool management = false;          // serve the root certificate (rootPem())
};

class Pebble {
 public:
  explicit Pebble(const PebbleConfig& config);
  ~Pebble();
  Pebble(const Pebble&) = delete;
  Pebble& operator=(const Pebble&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  std::string directoryUrl() const;
  // The root that issues pebble's certificates (made anew at each start); needs management.
  std::string rootPem() const;
  const std::string& dir() const { return dir_; }
  // pebble's and the DNS server's output, for failure messages.
  std::string logs() const;

 private:
  bool spawn(const std::vector<std::string>& argv, const std::string& logFile);
  bool waitForPort(unsigned short port);

  bool ok_ = false;
  std::string error_;
  std::string dir_;
  unsigned short port_ = 0;
  unsigned short managementPort_ = 0;
  std::vector<pid_t> children_;
};

// A loopback TCP port free right now (bound and released).
unsigned short freeTcpPort();
unsigned short freeUdpPort();

// A fresh private temporary directory, removed by the caller.
std::string makeTempDir();

}  // namespace rv::acme::test
