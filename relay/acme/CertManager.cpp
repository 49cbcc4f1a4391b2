/*
 * Starts and stops the certificate loop and guards the state it shares with other threads.
 * CertManager forwards to a shared State, which coroutines and posted handlers hold on to, so they
 * may finish after the manager is gone. The loop runs on a strand; others see its progress through
 * two atomics and the members under mu.
 */
#include "CertManagerState.h"

#include "Log.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include <cstdlib>

namespace rv::acme {

namespace net = boost::asio;

std::string directoryUrlFor(const CertManagerOptions& options) {
  if (!options.directoryUrl.empty()) return options.directoryUrl;
  // Test-only: points the relay at a local authority such as pebble.
  if (const char* env = std::getenv("RVRELAY_ACME_DIRECTORY"); env && *env) return env;
  return std::string(kLetsEncryptDirectory);
}

bool servesHttp01(std::string_view httpsAddr) { return httpsAddr == ":443"; }

// opts is moved from first, so the later initializers read the member options; this relies on the
// declaration order in State.
CertManager::State::State(net::io_context& ctx, CertManagerOptions opts)
    : io(ctx),
      strand(net::make_strand(ctx)),
      options(std::move(opts)),
      host(normalizeHostName(options.host)),
      directoryUrl(directoryUrlFor(options)),
      cache(options.cacheDir),
      timer(ctx) {
  // A zero delay would stay zero when doubled, and failures would repeat without a pause.
  if (options.retryDelay < std::chrono::seconds(1)) options.retryDelay = std::chrono::seconds(1);
}

// Returns a shared copy, so a caller's certificate stays alive when install() replaces it.
std::shared_ptr<const Served> CertManager::State::served() const {
  std::lock_guard lock(mu);
  return current;
}

void CertManager::State::install(std::shared_ptr<const Served> s) {
  std::lock_guard lock(mu);
  current = std::move(s);
}

void CertManager::State::log(const std::string& line) const {
  if (options.log)
    options.log(line);
  else
    logLine(line);
}

void CertManager::State::start() {
  // exchange() lets one of several concurrent callers through.
  if (stopped || running.exchange(true)) return;
  net::co_spawn(
      strand,
      [self = shared_from_this()]() -> net::awaitable<void> {
        try {
          co_await self->run();
        } catch (const std::exception& e) {
          self->log(std::string("acme: certificate loop ended: ") + e.what());
        }
        // Reached after an exception too, so a later start() can run the loop again.
        self->running = false;
      },
      net::detached);
}

void CertManager::State::onDemand() {
  if (running) return;
  // The weak pointer keeps a queued start from prolonging the state's life.
  net::post(strand, [w = weak_from_this()] {
    if (auto self = w.lock()) self->start();
  });
}

CertManager::CertManager(net::io_context& io, CertManagerOptions options)
    : state_(std::make_shared<State>(io, std::move(options))) {}

CertManager::~CertManager() { stop(); }

void CertManager::start() { state_->start(); }

void CertManager::stop() {
  // Set before the cancel is posted, so the loop sees it when its wait ends early.
  state_->stopped = true;
  net::post(state_->strand, [self = state_] { self->timer.cancel(); });
}

std::optional<std::string> CertManager::http01(std::string_view token) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->httpTokens.find(token);
  if (it == state_->httpTokens.end()) return std::nullopt;
  return it->second;
}

bool CertManager::hasCertificate() const { return state_->served() != nullptr; }

std::chrono::system_clock::time_point CertManager::notAfter() const {
  auto s = state_->served();
  return s ? s->leaf.notAfter : std::chrono::system_clock::time_point();
}

}  // namespace rv::acme
