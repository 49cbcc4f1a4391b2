// The manager's shared state: what the handshake hooks read (under mu) and what the
// obtain/renew loop owns. Private to the CertManager_*.cpp files.
#pragma once

#include "CertCache.h"
#include "CertManager.h"
#include "Pki.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <map>
#include <mutex>

namespace rv::acme {

class AcmeClient;
struct Order;

struct CertManager::State : std::enable_shared_from_this<State> {
  State(boost::asio::io_context& io, CertManagerOptions options);

  boost::asio::io_context& io;
  // The certificate loop's strand: the relay runs its io context on several threads.
  boost::asio::any_io_executor strand;
  CertManagerOptions options;
  std::string host;  // normalized; empty when the option was not a DNS name
  std::string directoryUrl;
  CertCache cache;
  boost::asio::thread_pool files{1};  // blocking file work, off the io thread
  boost::asio::steady_timer timer;    // the loop's waits; touched on `strand` only
  std::atomic<bool> running{false};
  std::atomic<bool> stopped{false};

  mutable std::mutex mu;  // guards the three below; never held across co_await
  std::shared_ptr<const Served> current;
  std::shared_ptr<const Served> alpnChallenge;
  std::map<std::string, std::string, std::less<>> httpTokens;

  std::shared_ptr<const Served> served() const;
  void install(std::shared_ptr<const Served> s);
  void log(const std::string& line) const;
  // A handshake for the host found no certificate: make sure the loop runs.
  void onDemand();
  void start();

  // CertManager_obtain.cpp
  boost::asio::awaitable<void> run();
  boost::asio::awaitable<void> loadCachedCertificate();
  boost::asio::awaitable<KeyPtr> loadAccountKey(std::string& error);
  boost::asio::awaitable<bool> obtain(EVP_PKEY* accountKey, std::string& error);
  boost::asio::awaitable<std::optional<std::string>> authorize(AcmeClient& client, EVP_PKEY* accountKey,
                                                               const std::string& type, std::string& error);
  boost::asio::awaitable<void> sleep(std::chrono::steady_clock::duration d);
};

}  // namespace rv::acme
