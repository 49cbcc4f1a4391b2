// The obtain/renew loop: cache first, then orders with TLS-ALPN-01 (and HTTP-01 when port
// 80 is served), finalize with a fresh key, save, serve; renew at two thirds of the lifetime.
#include "AcmeClient.h"
#include "CertManagerState.h"
#include "Log.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <ctime>
#include <functional>

namespace rv::acme {

namespace net = boost::asio;
using namespace std::chrono_literals;
using std::chrono::steady_clock;
using std::chrono::system_clock;

namespace {

constexpr auto kLongestWait = 1h;        // re-check at least hourly (clock changes, suspends)
// The same hour in seconds, the type of the backoff, so that std::min() in run() sees two equal
// types.
constexpr auto kLongestBackoff = std::chrono::seconds(kLongestWait);
constexpr auto kPollDeadline = 2min;     // for one authorization or the order to settle

// A job that fails with an empty error had nothing to report beyond the absence of a result, as
// when a cache read gives nothing.
struct FileResult {
  bool ok = false;
  std::string text;
  std::string error;
};
using FileJob = std::function<FileResult()>;

// Runs job on the file thread and resumes on the caller's executor with its result.
// The job is a named object of the caller: g++ 12 destroys lambda temporaries that span
// a co_await twice, so none with captures appear in a co_await expression.
net::awaitable<FileResult> onFileThread(net::thread_pool& pool, const FileJob& job) {
  // job is held by reference only; that works because the caller stays suspended, with job in its
  // frame, until the result is back. An exception from the job surfaces at the caller's co_await.
  co_return co_await net::co_spawn(
      pool, [&job]() -> net::awaitable<FileResult> { co_return job(); }, net::use_awaitable);
}

std::string utcText(system_clock::time_point t) {
  std::time_t tt = system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return buf;
}

}  // namespace

// A cancelled wait returns normally, because the error code is taken and dropped. Callers must
// therefore test stopped again after waking. The one timer serves both run() and pollSettled(),
// which never wait at the same time since they belong to one coroutine chain.
net::awaitable<void> CertManager::State::sleep(steady_clock::duration d) {
  timer.expires_after(d);
  boost::system::error_code ec;
  co_await timer.async_wait(net::redirect_error(net::use_awaitable, ec));
}

net::awaitable<void> CertManager::State::loadCachedCertificate() {
  FileJob readCert = [path = cache.certificatePath(host)] {
    FileResult r;
    auto text = CertCache::read(path);
    r.ok = text.has_value();
    if (text) r.text = std::move(*text);
    return r;
  };
  FileResult file = co_await onFileThread(files, readCert);
  // No file is the normal first start, not an error; run() then finds nothing served and orders a
  // certificate.
  if (!file.ok) co_return;
  auto parts = splitCertificateFile(file.text);
  auto cached = makeServed(parts.keyPem, parts.chainPem, host);
  // Only an expired certificate is passed over. One that is merely due for renewal is installed,
  // so handshakes have it while run() fetches its successor.
  if (cached && system_clock::now() < cached->leaf.notAfter) {
    log("acme: cached certificate for " + host + ", valid until " + utcText(cached->leaf.notAfter));
    install(std::make_shared<const Served>(std::move(*cached)));
  }
}

net::awaitable<KeyPtr> CertManager::State::loadAccountKey(std::string& error) {
  // The cached key, else a new one, saved before its first use so a restart keeps the account.
  FileJob readKey = [this] {
    FileResult r;
    if (!cache.ensureDir(r.error)) return r;
    auto text = CertCache::read(cache.accountKeyPath());
    r.ok = text.has_value();
    if (text) r.text = std::move(*text);
    return r;
  };
  FileResult keyFile = co_await onFileThread(files, readKey);
  if (keyFile.ok) {
    KeyPtr key = readPrivateKeyPem(keyFile.text);
    // A damaged key file is left for the operator to look at, never replaced.
    if (!key || jwk(key.get()).empty()) {
      error = cache.accountKeyPath() + ": not a P-256 private key";
      key.reset();
    }
    co_return key;
  }
  // Only ensureDir() sets an error in this job, so a text here means the directory itself is
  // unusable and a new key could not be saved either.
  if (!keyFile.error.empty()) {
    error = keyFile.error;
    co_return nullptr;
  }
  KeyPtr fresh = generateP256Key();
  std::string pem = fresh ? privateKeyPem(fresh.get()) : std::string();
  FileJob writeKey = [path = cache.accountKeyPath(), pem] {
    FileResult r;
    r.ok = !pem.empty() && CertCache::writePrivate(path, pem, r.error);
    return r;
  };
  FileResult saved = co_await onFileThread(files, writeKey);
  if (!saved.ok) {
    error = "account key: " + saved.error;
    co_return nullptr;
  }
  co_return fresh;
}

// Each pass either waits for the renewal time or tries to obtain a certificate. From the last test
// of stopped to the start of the sleep there is no other suspension, so the cancel that stop()
// posts to the strand cannot slip in between and be lost.
net::awaitable<void> CertManager::State::run() {
  if (host.empty()) {
    log("acme: \"" + options.host + "\" is not a host name; no certificate");
    co_return;
  }
  co_await loadCachedCertificate();
  KeyPtr account;
  auto backoff = options.retryDelay;
  while (!stopped) {
    auto cur = served();
    auto now = system_clock::now();
    steady_clock::duration wait;
    std::string error;
    if (cur && now < renewalTime(cur->leaf)) {
      // With 30 days to go the loop sleeps one hour and compares again. The timer counts steady
      // time while renewalTime() is wall-clock time, so short waits keep the two from drifting
      // apart.
      wait = std::min<steady_clock::duration>(renewalTime(cur->leaf) - now, kLongestWait);
      backoff = options.retryDelay;
    } else {
      if (!account) account = co_await loadAccountKey(error);
      // On success the next pass reads the new certificate from served() and computes the wait
      // from it. On failure nothing is installed, so an older certificate stays in use.
      if (account && co_await obtain(account.get(), error)) continue;
      if (stopped) break;
      wait = backoff;
      // With the default of 60 s the waits are 60, 120, 240, 480, 960, 1920 and then 3600 s, as
      // 3840 is capped. A configured delay above an hour applies to the first wait only.
      backoff = std::min(backoff * 2, kLongestBackoff);
      log("acme: no certificate for " + host + ": " + error + "; next try in " + formatDuration(wait));
    }
    co_await sleep(wait);
  }
}

namespace {

// Re-reads an order or authorization (POST-as-GET) until its status leaves "pending" and
// "processing", or the deadline passes. Answers the last reply.
net::awaitable<AcmeReply> pollSettled(CertManager::State& st, AcmeClient& client, const std::string& url) {
  auto deadline = steady_clock::now() + kPollDeadline;
  steady_clock::duration interval = 250ms;
  for (;;) {
    AcmeReply r = co_await client.post(url, kNoText, kNoText);
    if (!r.error.empty() || r.status != 200) co_return r;
    std::string status = parseStatus(r.body);
    // An empty status, from a body that could not be read, also ends the polling; the caller
    // judges the reply. The deadline is tested after a reply, so at least one request is made.
    if ((status != "pending" && status != "processing") || steady_clock::now() >= deadline || st.stopped)
      co_return r;
    steady_clock::duration wait = interval;
    // Without Retry-After the waits are 250 ms, 500 ms, 1 s and then 2 s each. A Retry-After
    // replaces a single wait, at most 10 s, while the interval goes on doubling underneath.
    if (auto after = parseRetryAfter(r.retryAfter)) wait = std::min<steady_clock::duration>(*after, 10s);
    interval = std::min<steady_clock::duration>(interval * 2, 2s);
    co_await st.sleep(wait);
  }
}

}  // namespace

// Opens a new order and proves control of the host with one challenge type for each authorization
// that is not yet valid. Gives the order's URL once the order is ready or valid, else nothing with
// the reason in error.
net::awaitable<std::optional<std::string>> CertManager::State::authorize(AcmeClient& client, EVP_PKEY* accountKey,
                                                                         const std::string& type, std::string& error) {
  // The nested braces make an array holding one object:
  // {"identifiers":[{"type":"dns","value":"<host>"}]}. One pair fewer would lose the array.
  nlohmann::json req = {{"identifiers", {{{"type", "dns"}, {"value", host}}}}};
  const std::string newOrder = req.dump();
  AcmeReply created = co_await client.post(client.directory().newOrder, newOrder, kNoText);
  auto order = created.error.empty() && created.status == 201 ? parseOrder(created.body) : std::nullopt;
  // The order's own URL comes only in the Location header, and both the polling below and obtain()
  // need it.
  if (!order || created.location.empty()) {
    error = "new order: " + describe(created);
    co_return std::nullopt;
  }
  const std::string orderUrl = created.location;

  for (const std::string& authzUrl : order->authorizations) {
    AcmeReply got = co_await client.post(authzUrl, kNoText, kNoText);
    auto authz = got.error.empty() && got.status == 200 ? parseAuthorization(got.body) : std::nullopt;
    if (!authz) {
      error = "authorization: " + describe(got);
      co_return std::nullopt;
    }
    // An authority may reuse an earlier proof, in which case there is no challenge to answer.
    if (authz->status == "valid") continue;
    if (authz->status != "pending") {
      error = "authorization is " + authz->status;
      co_return std::nullopt;
    }
    auto ch = std::find_if(authz->challenges.begin(), authz->challenges.end(),
                           [&](const Challenge& c) { return c.type == type; });
    // The token becomes part of the key authorization and a lookup key, so its characters are
    // checked before any use.
    if (ch == authz->challenges.end() || !validToken(ch->token)) {
      error = type + " not offered";
      co_return std::nullopt;
    }
    std::string keyAuth = keyAuthorization(ch->token, accountKey);
    // The response must be in place before the POST to the challenge URL, since the authority may
    // start validating as soon as that arrives. Each lock ends with its block, so mu is free again
    // before the co_await.
    if (type == "tls-alpn-01") {
      auto cert = makeAlpnChallengeCert(host, keyAuth);
      if (!cert) {
        error = "challenge certificate could not be made";
        co_return std::nullopt;
      }
      std::lock_guard lock(mu);
      alpnChallenge = std::make_shared<const Served>(std::move(*cert));
    } else {
      std::lock_guard lock(mu);
      httpTokens[ch->token] = keyAuth;
    }
    AcmeReply answered = co_await client.post(ch->url, kEmptyObject, kNoText);
    // If the answer itself is refused there is nothing to poll, and the refusal is what gets
    // reported below.
    AcmeReply settled = answered;
    if (answered.error.empty() && answered.status == 200) settled = co_await pollSettled(*this, client, authzUrl);
    {
      // Withdrawn before the verdict is looked at, so a valid and a failed authorization both
      // leave no response behind.
      std::lock_guard lock(mu);
      if (type == "tls-alpn-01")
        alpnChallenge.reset();
      else
        httpTokens.erase(ch->token);
    }
    auto result = settled.error.empty() && settled.status == 200 ? parseAuthorization(settled.body) : std::nullopt;
    if (!result || result->status != "valid") {
      error = type + ": " + (result ? "authorization " + result->status : describe(settled));
      // The authority's own explanation sits in the challenge, giving for example "http-01:
      // authorization invalid: <detail>".
      if (result)
        for (const auto& c : result->challenges)
          if (c.type == type && c.error) error += ": " + c.error->detail;
      co_return std::nullopt;
    }
  }

  // The order may still be pending for a moment after its last authorization turned valid.
  AcmeReply ready = co_await pollSettled(*this, client, orderUrl);
  std::string status = ready.error.empty() && ready.status == 200 ? parseStatus(ready.body) : std::string();
  if (status != "ready" && status != "valid") {
    error = "order " + (status.empty() ? describe(ready) : "is " + status);
    co_return std::nullopt;
  }
  co_return orderUrl;
}

net::awaitable<bool> CertManager::State::obtain(EVP_PKEY* accountKey, std::string& error) {
  log("acme: requesting a certificate for " + host + " from " + directoryUrl);
  AcmeClient client(io.get_executor(), directoryUrl, accountKey);
  if (!co_await client.open(error)) co_return false;

  std::vector<std::string> types{"tls-alpn-01"};
  if (options.http01) types.push_back("http-01");
  std::optional<std::string> orderUrl;
  std::string failures;
  // Every type gets an order of its own from authorize(), because a failed authorization spoils
  // the order it belongs to.
  for (const auto& type : types) {
    std::string why;
    orderUrl = co_await authorize(client, accountKey, type, why);
    // When stopped, the reason is not collected and error may stay empty; run() leaves its loop
    // before it would log it.
    if (orderUrl || stopped) break;
    // Comparing addresses tells whether this is the last type, after which there is no next
    // challenge to announce.
    if (&type != &types.back()) log("acme: " + why + "; trying the next challenge");
    failures += (failures.empty() ? "" : "; ") + why;
  }
  if (!orderUrl) {
    error = failures;
    co_return false;
  }

  // A new key for each certificate, held only in memory until the chain has arrived and fits it.
  KeyPtr certKey = generateP256Key();
  std::string csr = certKey ? csrDer(certKey.get(), host) : std::string();
  if (csr.empty()) {
    error = "CSR could not be made";
    co_return false;
  }
  nlohmann::json finalizeReq = {{"csr", base64url(csr)}};
  // authorize() hands back only the URL, so the order is read again for its present status and
  // finalize URL.
  AcmeReply got = co_await client.post(*orderUrl, kNoText, kNoText);
  auto order = got.error.empty() && got.status == 200 ? parseOrder(got.body) : std::nullopt;
  if (!order) {
    error = "order: " + describe(got);
    co_return false;
  }
  if (order->status == "ready") {
    const std::string finalizeBody = finalizeReq.dump();
    AcmeReply fin = co_await client.post(order->finalize, finalizeBody, kNoText);
    if (!fin.error.empty() || fin.status != 200) {
      error = "finalize: " + describe(fin);
      co_return false;
    }
    // Issuing may take a while: the order can stay in "processing" and names the certificate URL
    // only once valid.
    got = co_await pollSettled(*this, client, *orderUrl);
    order = got.error.empty() && got.status == 200 ? parseOrder(got.body) : std::nullopt;
  }
  if (!order || order->status != "valid" || order->certificate.empty()) {
    error = "order " + (order ? "is " + order->status : describe(got));
    co_return false;
  }

  AcmeReply cert = co_await client.post(order->certificate, kNoText, kPemChain);
  if (!cert.error.empty() || cert.status != 200) {
    error = "certificate: " + describe(cert);
    co_return false;
  }
  std::string keyPem = privateKeyPem(certKey.get());
  // Built before anything is written, so a chain that is refused here does not replace the cached
  // file.
  auto issued = makeServed(keyPem, cert.body, host);
  if (!issued) {
    error = "the issued certificate does not fit " + host;
    co_return false;
  }
  FileJob writeCert = [path = cache.certificatePath(host), text = joinCertificateFile(keyPem, cert.body)] {
    FileResult r;
    r.ok = CertCache::writePrivate(path, text, r.error);
    return r;
  };
  FileResult saved = co_await onFileThread(files, writeCert);
  // A certificate that cannot be cached is still served; the next start asks again.
  if (!saved.ok) log("acme: " + saved.error);
  // Logged before the install, because the move there takes the contents out of issued.
  log("acme: certificate for " + host + " issued, valid until " + utcText(issued->leaf.notAfter));
  install(std::make_shared<const Served>(std::move(*issued)));
  co_return true;
}

}  // namespace rv::acme
