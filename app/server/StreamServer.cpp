// Construction, start and stop, addresses and the thread-safe setters.
#include "StreamServer.h"

#include "AacEncoder.h"
#include "OpusCodec.h"
#include "LocalAddress.h"
#include "RvLog.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

int readOffset(bool& ok) {
  ok = true;
  const char* env = std::getenv("RUVOSTREAM_PORT_OFFSET");
  if (!env || !*env) return 0;
  char* end = nullptr;
  long v = std::strtol(env, &end, 10);
  // These bounds just keep the later port sums small; startAt checks the real port range.
  if (end == env || v < -70000 || v > 70000) ok = false;
  return static_cast<int>(v);
}

}  // namespace

StreamServer::Conn::Conn() = default;
StreamServer::Conn::~Conn() = default;
StreamServer::Conn::Conn(Conn&&) noexcept = default;
StreamServer::Conn& StreamServer::Conn::operator=(Conn&&) noexcept = default;

StreamServer::StreamServer() {
  talkOverPlay.store(true);
  recvBuffer_.resize(65536);
}

StreamServer::~StreamServer() { stop(); }

void StreamServer::log(const std::string& line) {
  if (log_) {
    log_(line);
  } else {
    RvLog(line);
  }
}

uint64_t StreamServer::nowMs() const {
  if (clock_) return clock_();
  // The steady clock does not jump when the system time is set, so the differences taken from it
  // stay true time spans.
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

bool StreamServer::start() {
  bool ok = true;
  int offset = readOffset(ok);
  if (!ok) {
    RvLog("server: RUVOSTREAM_PORT_OFFSET is not a number");
    return false;
  }
  return startAt(offset);
}

// Both sockets are bound, listening and non-blocking before the loop thread starts. A call while
// the server runs changes nothing and answers true, even with another offset.
bool StreamServer::startAt(int offset) {
  if (running_.load()) return true;
  // Checks the lowest and the highest port, so offsets from -9418 to 56096 pass and the casts to
  // 16 bits below cannot wrap.
  if (kIngestPort + offset < 1 || kLastListenerPort + offset > 65535) {
    RvLog("server: port offset " + std::to_string(offset) + " leaves the port range");
    return false;
  }
  // Every failure from here on goes through this, which leaves both sockets at -1 so that a later
  // start begins afresh.
  auto fail = [this] {
    if (listenSocket_ >= 0) ::close(listenSocket_);
    if (ingestSocket_ >= 0) ::close(ingestSocket_);
    listenSocket_ = -1;
    ingestSocket_ = -1;
    return false;
  };
  int one = 1;
  listenSocket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenSocket_ < 0) return fail();
  ::setsockopt(listenSocket_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ingestSocket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (ingestSocket_ < 0) return fail();
  ::setsockopt(ingestSocket_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Bound to loopback, so that only programs on this machine can connect to the ingest port.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(kIngestPort + offset));
  if (::bind(ingestSocket_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail();
  if (::listen(ingestSocket_, 8) != 0) return fail();

  int port = 0;
  for (int p = kFirstListenerPort + offset; p <= kLastListenerPort + offset; ++p) {
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    any.sin_port = htons(static_cast<uint16_t>(p));
    // A failed bind leaves the socket unbound, so the same one is tried on the next port, up to 20
    // in all.
    if (::bind(listenSocket_, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0) {
      port = p;
      break;
    }
  }
  if (port == 0) return fail();
  if (::listen(listenSocket_, 8) != 0) return fail();

  ::fcntl(listenSocket_, F_SETFL, ::fcntl(listenSocket_, F_GETFL) | O_NONBLOCK);
  ::fcntl(ingestSocket_, F_SETFL, ::fcntl(ingestSocket_, F_GETFL) | O_NONBLOCK);
  // Stored before computeUrl runs, which answers an empty string while the port is 0.
  listenerPort_.store(port);
  {
    // Worked out before the lock is taken, because it lists the interfaces and reads the route
    // table.
    std::string url = computeUrl();
    std::lock_guard<std::mutex> lock(modelMutex);
    localLink = url;
  }
  // Runs before the loop thread exists, so the list can be replaced here without a lock.
  refreshLocalNets();
  connected.store(true);
  running_.store(true);
  loopThread_ = std::thread([this] { loop(); });
  // Opening the first AAC encoder is slow; do it once off the loop so the first AAC
  // listener does not stall it. Joined in stop, so it never outlives the server.
  if (!warmThread_.joinable()) {
    warmThread_ = std::thread([] { AacEncoder::create(48000, 2); });
  }
  return true;
}

// The exchange lets one caller do the joining and closing of connections. The loop is joined
// first, because it works on the same records. A callback raised on the loop thread must not call
// this, since a thread cannot join itself. The rest also runs for a server that never started, as
// the destructor calls this too.
void StreamServer::stop() {
  bool wasRunning = running_.exchange(false);
  if (wasRunning) {
    if (loopThread_.joinable()) loopThread_.join();
    for (Conn& c : conns_) closeConn(c);
    conns_.clear();
  }
  // Joining also makes the thread unjoinable, so a later start warms the encoder again.
  if (warmThread_.joinable()) warmThread_.join();
  if (listenSocket_ >= 0) ::close(listenSocket_);
  if (ingestSocket_ >= 0) ::close(ingestSocket_);
  listenSocket_ = -1;
  ingestSocket_ = -1;
  listenerPort_.store(0);
  connected.store(false);
  listenerCount.store(0);
  pluginCount_.store(0);
}

void StreamServer::closeConn(Conn& c) {
  if (c.socket >= 0) ::close(c.socket);
  // With -1 in place, a second call cannot close a descriptor number that has since been given to
  // something else.
  c.socket = -1;
  FileExchange::close(c.files);
  c.sound.aac.reset();
  c.voice.encoder.reset();
  c.voice.decoder.reset();
}

std::string StreamServer::computeUrl() const {
  int port = listenerPort_.load();
  if (port == 0) return {};
  return "http://" + localIP() + ":" + std::to_string(port);
}

// The interface of the default route stands where a Mac would name "en0".
std::string StreamServer::localIP() {
  std::vector<LocalAddress::Iface> ifaces;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return "127.0.0.1";
  for (ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
    // getifaddrs can list an interface with no address at all, so the null test has to come before
    // the family is read.
    if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(ifa->ifa_addr)->sin_addr, text, sizeof text);
    unsigned flags = ifa->ifa_flags;
    ifaces.push_back(LocalAddress::Iface{ifa->ifa_name, text, (flags & IFF_UP) != 0,
                                         (flags & IFF_RUNNING) != 0, (flags & IFF_LOOPBACK) != 0});
  }
  ::freeifaddrs(list);
  std::ifstream routes("/proc/net/route");
  std::stringstream table;
  table << routes.rdbuf();
  return LocalAddress::best(ifaces, LocalAddress::defaultRouteIn(table.str()));
}

// Worked out once per process, so later changes to the environment have no effect. The test cap
// counts only when the port offset variable is set too, and a value below 1, which includes text
// without a number, gives 10.
int32_t StreamServer::maxListeners() {
  static const int32_t value = [] {
    int32_t v = 10;
    if (std::getenv("RUVOSTREAM_PORT_OFFSET")) {
      if (const char* cap = std::getenv("RUVOSTREAM_TESTMAXLISTENERS")) {
        v = static_cast<int32_t>(std::strtol(cap, nullptr, 10));
      }
    }
    return v < 1 ? 10 : v;
  }();
  return value;
}

// Builds the new list aside and swaps it in. If the interfaces cannot be read the list ends up
// empty, and peerIsLocal goes by its fixed ranges alone.
void StreamServer::refreshLocalNets() {
  std::vector<std::pair<uint32_t, uint32_t>> nets;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
      if (!ifa->ifa_addr || !ifa->ifa_netmask || ifa->ifa_addr->sa_family != AF_INET) continue;
      uint32_t a = ntohl(reinterpret_cast<sockaddr_in*>(ifa->ifa_addr)->sin_addr.s_addr);
      uint32_t m = ntohl(reinterpret_cast<sockaddr_in*>(ifa->ifa_netmask)->sin_addr.s_addr);
      // Stored already masked, so peerIsLocal has to mask only the address it is asked about.
      nets.emplace_back(a & m, m);
    }
    ::freeifaddrs(list);
  }
  localNets_.swap(nets);
}

// Inside: loopback, private, shared and link-local ranges, and the subnets of the
// machine's own interfaces. Everything else needs the share token like tunnel traffic.
bool StreamServer::peerIsLocal(uint32_t a) const {
  struct Range {
    uint32_t net, mask;
  };
  static const Range kRanges[] = {
      {0x7F000000u, 0xFF000000u},  // 127/8
      {0x0A000000u, 0xFF000000u},  // 10/8
      {0xAC100000u, 0xFFF00000u},  // 172.16/12
      {0xC0A80000u, 0xFFFF0000u},  // 192.168/16
      {0x64400000u, 0xFFC00000u},  // 100.64/10
      {0xA9FE0000u, 0xFFFF0000u},  // 169.254/16
  };
  for (const Range& r : kRanges) {
    // The mask keeps the network bits: for 172.16/12 the top 12 bits count, so a second byte from
    // 16 to 31 matches.
    if ((a & r.mask) == r.net) return true;
  }
  for (const auto& [net, mask] : localNets_) {
    // A zero mask is left out because it would match every address.
    if (mask != 0 && (a & mask) == net) return true;
  }
  return false;
}

// The 32 digest bytes become 64 characters, high half first, so 0xAF is written as "af". The
// prefix is part of the hashed text, so changing it changes every key.
std::string StreamServer::passwordKeyFor(const std::string& password) {
  if (password.empty()) return {};
  std::string input = "quillfence:" + password;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// The key is hashed outside the lock and stored before passwordChanged_ is raised, so a thread
// that sees the flag finds the new key. Setting the same password again raises nothing.
void StreamServer::setPassword(const std::string& password) {
  std::string key = passwordKeyFor(password);
  bool changed = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (key != sessionKey_) {
      sessionKey_ = key;
      changed = true;
    }
  }
  if (!changed) return;
  passwordSet.store(!key.empty());
  passwordChanged_.store(true);
}

// Takes over the frame's text and only queues it; pictures keep the order in which they were
// queued.
void StreamServer::sendScreen(std::string&& frame, bool key) {
  std::lock_guard<std::mutex> lock(mutex_);
  screenQueue_.push_back(ScreenMsg{std::move(frame), key});
}

void StreamServer::setFanKey(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  fanKey_ = key;
}

void StreamServer::setShareToken(const std::string& token) {
  std::lock_guard<std::mutex> lock(tokenMutex_);
  shareToken_ = token;
}

// The pointer leads into the connection vector, so it holds only until that list is changed.
// Closed records have socket -1, which is therefore no usable id.
StreamServer::Conn* StreamServer::connForTest(int32_t id) {
  for (Conn& c : conns_) {
    if (c.socket == id) return &c;
  }
  return nullptr;
}

// The records stay in the list with their sockets at -1, so the connection count does not change.
void StreamServer::closeConnsForTest() {
  for (Conn& c : conns_) closeConn(c);
}
