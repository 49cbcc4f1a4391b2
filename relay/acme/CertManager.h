// Certificates for the relay's TLS listener from an ACME authority (RFC 8555).
//
// One public host name only: handshakes for any other name are refused. The account key
// and the certificate live in the cache directory (keys mode 0600); a cached certificate is
// reused across restarts and renewed when less than a third of its lifetime remains.
// Challenges: TLS-ALPN-01 on the TLS listener itself, HTTP-01 through http01() when the
// caller runs a plain HTTP server on port 80 (see servesHttp01()).
#pragma once

#include <utility>  // g++ 12 needs it before Asio

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace rv::acme {

// Let's Encrypt's production directory.
inline constexpr std::string_view kLetsEncryptDirectory =
    "https://acme-v02.api.letsencrypt.org/directory";

struct CertManagerOptions {
  std::string cacheDir;      // <data>/certs; created with mode 0700 when missing
  std::string host;          // the only name a certificate is requested and served for
  std::string directoryUrl;  // empty: $RVRELAY_ACME_DIRECTORY (tests only), else Let's Encrypt
  bool http01 = false;       // the caller answers HTTP-01 on port 80 (servesHttp01())
  // Where log lines go (without line feed); empty: the relay's log on standard error.
  std::function<void(const std::string&)> log;
  // First wait after a failed attempt; doubles up to an hour.
  std::chrono::seconds retryDelay{60};
};

// The directory URL the options name, after the test override and the default.
std::string directoryUrlFor(const CertManagerOptions&);

// True when an HTTPS listen address calls for the port-80 HTTP-01 server: only ":443".
bool servesHttp01(std::string_view httpsAddr);

class CertManager {
 public:
  CertManager(boost::asio::io_context& io, CertManagerOptions options);
  ~CertManager();
  CertManager(const CertManager&) = delete;
  CertManager& operator=(const CertManager&) = delete;

  // Installs the handshake hooks: name check, certificate choice, ALPN ("http/1.1", or
  // "acme-tls/1" for the authority's validation). The manager must outlive the context.
  void attach(boost::asio::ssl::context& ctx);

  // The handshake was the authority's TLS-ALPN-01 probe: the caller closes it unserved.
  bool isChallengeConnection(SSL* ssl) const;

  // The key authorization for an HTTP-01 token now pending, or nothing.
  std::optional<std::string> http01(std::string_view token) const;

  // Loads the cache and runs the obtain/renew loop on the io_context. Idempotent; a
  // handshake for the host while no certificate exists starts it too.
  void start();

  // Ends the loop (pending waits are cancelled); handshakes keep the certificate held.
  void stop();

  // Whether a certificate is being served, and its expiry (for logs and tests).
  bool hasCertificate() const;
  std::chrono::system_clock::time_point notAfter() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The plain HTTP server for HTTP-01 on port 80 (or a test port): answers
// "/.well-known/acme-challenge/<token>" from the manager, 404 for anything else.
// listen() binds; run() serves until accepting fails and then reports why through
// onStopped (the relay treats that as fatal); nothing is reported once it is destroyed.
// The manager must outlive it.
class ChallengeServer {
 public:
  ChallengeServer(boost::asio::io_context& io, CertManager& manager);
  ~ChallengeServer();
  // host "" means every address; port 0 picks a free one (see port()).
  bool listen(const std::string& host, unsigned short port, std::string& error);
  unsigned short port() const;
  void run(std::function<void(const std::string& error)> onStopped);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace rv::acme
