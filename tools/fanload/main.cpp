// fanload: the listener side of the fan-out benchmark. Opens N sound listeners (bounded
// count and time, loopback only), each a WebSocket that asks for one of the four formats
// and pings every second as the page does; checks every listener's blocks arrive in order
// with nothing missed. One optional stalled listener connects and never reads. In --http
// mode it is a plain HTTP stream reader instead (the icecast comparison).
//
//   fanload --url ws://127.0.0.1:P/s/<id>/ws3?k=x [--url ...] -n N --seconds S [--stalled]
//           [--formats f32,s24,s16,aac] [--threads T] [--wait-go] [--connect-seconds C]
//   fanload --http --url http://127.0.0.1:P/mount -n N --seconds S [--expect-bps B]
// With several --url (many studios) the listeners are split into equal runs, one run per
// URL in order, each run cycling through the formats. The stalled listener uses the first.
// Prints "ready <listeners with sound> of <N>" when every listener hears sound (or the
// connect time is up); with --wait-go it then waits for "go" on stdin before the measured
// window. Ping round trips count for pings sent inside that window. Exits 1 on a block
// out of order, in the wrong format or malformed.
#include <utility>

#include <boost/asio.hpp>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "BlockCheck.h"
#include "FrameReader.h"

namespace net = boost::asio;
using boost::system::error_code;
using net::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
  std::vector<std::string> urls;
  bool http = false;
  int n = 10;
  int seconds = 10;
  int connectSeconds = 120;
  int threads = 2;
  bool stalled = false;
  bool waitGo = false;
  double expectBps = 0;
  std::vector<std::string> formats{"f32", "s24", "s16", "aac"};
};

struct Target {
  std::string host;
  unsigned short port = 0;
  std::string path;
  net::ip::address addr;
};

struct Listener {
  const Target* t = nullptr;
  std::string format;
  fanload::BlockCheck check{0};
  std::atomic<std::uint64_t> blocks{0}, bytes{0};
  std::uint64_t pings = 0;      // sent inside the measured window
  std::vector<float> rtts;      // round trips (ms) of those that came back
  bool failed = false, greeted = false, sounding = false, closedEarly = false;
  std::function<void()> closer;  // used on the listener's own thread only
};

struct Run {
  Options opt;
  std::vector<Target> targets;
  Clock::time_point start = Clock::now();
  // The measured window in ms since `start`; pings sent inside it are counted.
  std::atomic<long long> windowFrom{LLONG_MAX}, windowTo{LLONG_MAX};
  std::atomic<bool> stopping{false};
  std::atomic<int> sounding{0}, failed{0}, closedEarly{0};
};

double msSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

bool inWindow(const Run& r, double ms) { return ms >= double(r.windowFrom) && ms < double(r.windowTo); }

// Listeners per thread between connecting and their "hello": the relay opens a control
// stream to the studio for each, and the agent resets streams beyond its accept backlog
// (256) when they arrive in one burst, so the ramp stays well below it.
constexpr int kInflight = 32;
// icecast listens with a queue of 5 and drops SYNs beyond it, which the kernel retries
// only after 1, 3, 7... seconds: one plain HTTP client per thread until its stream flows.
constexpr int kInflightHttp = 1;

struct Ctx {
  net::io_context io{1};
  std::vector<Listener*> mine;
  int inflight = 0;
  // The thread's upgraded listeners, in an epoll set of their own that the thread waits
  // on between turns of its io context (see `runThread`): a message costs one read, with
  // no Asio operation (and its re-arming) per listener per message.
  int ready = -1;
  ~Ctx() {
    if (ready >= 0) ::close(ready);
  }
};

net::awaitable<void> sleepFor(std::chrono::milliseconds d) {
  net::steady_timer t(co_await net::this_coro::executor, d);
  error_code ec;
  co_await t.async_wait(net::redirect_error(net::use_awaitable, ec));
}

void markSounding(Run& r, Listener& l) {
  if (l.sounding) return;
  l.sounding = true;
  r.sounding++;
}

void fail(Run& r, Listener& l) {
  l.failed = true;
  r.failed++;
}

// A listener's upgraded connection, read and written by hand through its thread's epoll
// set. Writes go out at once when the socket takes them (a format text, a ping, a pong);
// what it does not take waits in `pending`, in order, so frames never interleave and
// nothing waits while a read is being parsed.
struct Conn {
  Run* r = nullptr;
  Ctx* c = nullptr;
  Listener* l = nullptr;
  int fd = -1;
  bool open = true;
  std::string pending;
  fanload::FrameReader frames;
};

// Masks and handshake keys: unpredictable enough for a load generator, and cheap.
std::uint32_t randomWord() {
  static thread_local std::mt19937 gen(std::random_device{}());
  return static_cast<std::uint32_t>(gen());
}

void watch(Conn& k, std::uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = &k;
  ::epoll_ctl(k.c->ready, EPOLL_CTL_MOD, k.fd, &ev);
}

// The end of a connection: by the relay, a fault, or the run's end.
void endConn(Conn& k) {
  if (!k.open) return;
  k.open = false;
  ::epoll_ctl(k.c->ready, EPOLL_CTL_DEL, k.fd, nullptr);
  ::close(k.fd);
  k.pending = std::string();
  if (!k.l->greeted) k.c->inflight--;
  if (!k.r->stopping) {
    k.l->closedEarly = true;
    k.r->closedEarly++;
  }
}

// Sends what is pending; false when the connection failed.
bool flush(Conn& k) {
  while (!k.pending.empty()) {
    ssize_t n = ::send(k.fd, k.pending.data(), k.pending.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n < 0) return false;
    k.pending.erase(0, std::size_t(n));
  }
  return true;
}

// Sends one frame, masked as a client's must be.
void sendFrame(Conn& k, std::uint8_t opcode, std::string_view payload) {
  if (!k.open) return;
  bool idle = k.pending.empty();
  k.pending += fanload::clientFrame(opcode, payload, randomWord());
  if (!idle) return;  // already waiting for room
  if (!flush(k)) return;  // the read side sees the end
  if (!k.pending.empty()) watch(k, EPOLLIN | EPOLLOUT | EPOLLET);
}

net::awaitable<void> pinger(std::shared_ptr<Conn> k) {
  net::steady_timer t(co_await net::this_coro::executor);
  Run& r = *k->r;
  while (k->open && !r.stopping) {
    auto sent = static_cast<long long>(msSince(r.start));
    std::string ping = R"({"type":"ping","t":)" + std::to_string(sent) + "}";
    sendFrame(*k, 1, ping);
    if (inWindow(r, double(sent))) k->l->pings++;
    t.expires_after(1s);
    error_code ec;
    co_await t.async_wait(net::redirect_error(net::use_awaitable, ec));
  }
}

// The page's "ping" comes back unchanged: its "t" gives the round trip.
void takeEcho(Run& r, Listener& l, std::string_view text) {
  auto at = text.find(R"("t":)");
  if (at == std::string_view::npos) return;
  double t = std::atof(std::string(text.substr(at + 4, 20)).c_str());
  if (inWindow(r, t)) l.rtts.push_back(static_cast<float>(msSince(r.start) - t));
}

std::string base64(const unsigned char* p, std::size_t n) {
  std::string out(4 * ((n + 2) / 3) + 1, '\0');  // EVP_EncodeBlock ends with a NUL
  out.resize(std::size_t(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, int(n))));
  return out;
}

// The server's Sec-WebSocket-Accept for `key`: base64 of SHA-1 of the key and the fixed GUID.
std::string acceptFor(const std::string& key) {
  std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
  return base64(digest, sizeof digest);
}

// Whether an upgrade answer's head switches protocols with the accept value due for `key`.
bool upgraded(std::string_view head, const std::string& key) {
  if (head.rfind("HTTP/1.1 101", 0) != 0) return false;
  std::string lower(head);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
  auto at = lower.find("\r\nsec-websocket-accept:");
  if (at == std::string::npos) return false;
  at += 23;
  auto end = head.find("\r\n", at);
  std::string_view value = head.substr(at, end - at);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return value == acceptFor(key);
}

// Every message and control frame in `in`, as it comes. False when the connection ends:
// the relay's close, or a malformed frame (counted as such, which fails the run).
bool takeFrames(Conn& k, std::string_view in) {
  using Got = fanload::FrameReader::Got;
  Run& r = *k.r;
  Listener& l = *k.l;
  for (;;) {
    Got g = k.frames.next(in);
    std::string_view m = k.frames.payload();
    switch (g) {
      case Got::NeedMore: return true;
      case Got::Text:
        if (!l.greeted && m.find(R"("type":"hello")") != std::string_view::npos) {
          l.greeted = true;
          k.c->inflight--;
        } else if (m.find(R"("type":"ping")") != std::string_view::npos) {
          takeEcho(r, l, m);
        }
        break;
      case Got::Binary:
        l.check.take(m);
        l.blocks.fetch_add(1, std::memory_order_relaxed);
        l.bytes.fetch_add(m.size(), std::memory_order_relaxed);
        markSounding(r, l);
        break;
      case Got::Ping: sendFrame(k, 10, m); break;
      case Got::Pong: break;
      case Got::Close: sendFrame(k, 8, m.substr(0, 2)); return false;
      case Got::Malformed:
        l.check.malformed++;
        std::fprintf(stderr, "fanload: a malformed WebSocket frame from %s%s\n", l.t->host.c_str(), l.t->path.c_str());
        return false;
    }
  }
}

// Reads what a listener's socket holds, in large reads into one scratch buffer per thread,
// and parses the frames where they lie: the listener keeps only a frame split across reads.
void readConn(Conn& k) {
  static thread_local std::vector<char> scratch(256 * 1024);
  for (;;) {
    ssize_t n = ::recv(k.fd, scratch.data(), scratch.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0 || !takeFrames(k, std::string_view(scratch.data(), std::size_t(n)))) {
      endConn(k);
      return;
    }
    if (std::size_t(n) < scratch.size()) return;  // drained
  }
}

// A thread's loop: it waits on its listeners' epoll set, serves every listener that is
// ready, and runs whatever its io context has ready (connects, pings, the end) when idle
// or a millisecond after the last time. The wait is bounded so the io context's timers
// are never more than a moment late; a ping's round trip is timed from its sending and
// to its echo's reading, so that moment does not count in it.
void runThread(Ctx& c) {
  std::array<epoll_event, 256> ev;
  auto polled = Clock::now();
  while (!c.io.stopped()) {
    int n = ::epoll_wait(c.ready, ev.data(), int(ev.size()), 2);
    for (int i = 0; i < n; i++) {
      Conn& k = *static_cast<Conn*>(ev[std::size_t(i)].data.ptr);
      if (!k.open) continue;
      if (ev[std::size_t(i)].events & EPOLLOUT) {
        if (!flush(k)) endConn(k);
        else if (k.pending.empty()) watch(k, EPOLLIN | EPOLLET);
      }
      if (k.open && ev[std::size_t(i)].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) readConn(k);
    }
    auto now = Clock::now();
    if (n <= 0 || now - polled >= 1ms) {
      c.io.poll();
      polled = now;
    }
  }
}

// A sound listener: connects and upgrades through Asio, then joins its thread's epoll set.
net::awaitable<void> wsListener(Run& r, Ctx& c, Listener& l) {
  auto ex = co_await net::this_coro::executor;
  auto sock = std::make_shared<tcp::socket>(ex);
  l.closer = [sock] {
    error_code e;
    sock->close(e);
  };
  error_code ec;
  net::steady_timer limit(ex, 15s);
  limit.async_wait([sock](error_code e) {
    if (!e) sock->cancel(e);
  });
  const Target& t = *l.t;
  tcp::endpoint to(t.addr, t.port);
  int fd = ::socket(to.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) ec = error_code(errno, boost::system::system_category());
  else if (sock->assign(to.protocol(), fd, ec); ec) ::close(fd);
  if (!ec) co_await sock->async_connect(to, net::redirect_error(net::use_awaitable, ec));
  unsigned char nonce[16];
  for (auto& b : nonce) b = static_cast<unsigned char>(randomWord());
  std::string key = base64(nonce, sizeof nonce);
  std::string req = "GET " + t.path + " HTTP/1.1\r\nHost: " + t.host + ":" + std::to_string(t.port) +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                    "\r\nSec-WebSocket-Version: 13\r\nUser-Agent: fanload\r\n\r\n";
  if (!ec) co_await net::async_write(*sock, net::buffer(req), net::redirect_error(net::use_awaitable, ec));
  // The answer's head; what follows it in the same read is the first of the frames.
  std::string head;
  std::size_t headEnd = std::string::npos;
  char buf[4096];
  while (!ec && headEnd == std::string::npos) {
    std::size_t n = co_await sock->async_read_some(net::buffer(buf), net::redirect_error(net::use_awaitable, ec));
    head.append(buf, n);
    headEnd = head.find("\r\n\r\n");
    if (headEnd == std::string::npos && head.size() > 16384) ec = net::error::message_size;
  }
  limit.cancel();
  if (ec || !upgraded(std::string_view(head).substr(0, headEnd + 2), key)) {
    c.inflight--;
    fail(r, l);
    co_return;
  }
  sock->set_option(tcp::no_delay(true), ec);
  ec = {};
  // From here the socket is the epoll set's.
  auto k = std::make_shared<Conn>();
  k->r = &r;
  k->c = &c;
  k->l = &l;
  k->fd = sock->release(ec);
  if (ec) {
    c.inflight--;
    fail(r, l);
    co_return;
  }
  ::fcntl(k->fd, F_SETFL, ::fcntl(k->fd, F_GETFL) | O_NONBLOCK);
  l.closer = [k] { endConn(*k); };
  epoll_event ev{};
  // Edge-triggered: `readConn` reads until a short read, and new bytes make a new edge.
  ev.events = EPOLLIN | EPOLLET;
  ev.data.ptr = k.get();
  if (::epoll_ctl(c.ready, EPOLL_CTL_ADD, k->fd, &ev) != 0) {
    endConn(*k);
    co_return;
  }
  // As the page does on opening: its format first, then a ping every second.
  sendFrame(*k, 1, R"({"type":"format","value":")" + l.format + "\"}");
  net::co_spawn(ex, pinger(k), net::detached);
  if (!takeFrames(*k, std::string_view(head).substr(headEnd + 4))) endConn(*k);
}

// A plain HTTP stream (icecast): the bytes are counted, through one scratch buffer per
// thread, since every reader waits for readiness first.
net::awaitable<void> httpListener(Run& r, Ctx& c, Listener& l) {
  auto ex = co_await net::this_coro::executor;
  auto sock = std::make_shared<tcp::socket>(ex);
  l.closer = [sock] {
    error_code e;
    sock->close(e);
  };
  error_code ec;
  net::steady_timer limit(ex, 15s);
  limit.async_wait([sock](error_code e) {
    if (!e) sock->cancel(e);
  });
  const Target& t = *l.t;
  co_await sock->async_connect(tcp::endpoint(t.addr, t.port), net::redirect_error(net::use_awaitable, ec));
  std::string req = "GET " + t.path + " HTTP/1.0\r\nHost: " + t.host + "\r\nUser-Agent: fanload\r\n\r\n";
  if (!ec) co_await net::async_write(*sock, net::buffer(req), net::redirect_error(net::use_awaitable, ec));
  limit.cancel();
  if (ec) {
    c.inflight--;
    fail(r, l);
    co_return;
  }
  bool counted = true;  // still counted in `inflight`
  auto settled = [&] {
    if (counted) c.inflight--;
    counted = false;
  };
  sock->non_blocking(true, ec);
  static thread_local std::vector<char> scratch(1 << 16);
  std::string head;
  bool body = false;
  while (!ec) {
    co_await sock->async_wait(tcp::socket::wait_read, net::redirect_error(net::use_awaitable, ec));
    if (ec) break;
    std::size_t n = sock->read_some(net::buffer(scratch), ec);
    if (ec == net::error::would_block) {
      ec = {};
      continue;
    }
    if (ec) break;
    std::string_view got(scratch.data(), n);
    if (!body) {
      head.append(got);
      auto end = head.find("\r\n\r\n");
      if (end == std::string::npos) {
        if (head.size() > 16384) break;
        continue;
      }
      settled();
      if (head.find(" 200") == std::string::npos) {
        fail(r, l);
        break;
      }
      body = true;
      l.greeted = true;
      got = std::string_view(head).substr(end + 4);
      n = got.size();
    }
    if (n) {
      l.bytes.fetch_add(n, std::memory_order_relaxed);
      markSounding(r, l);
    }
  }
  settled();
  if (!r.stopping && !l.failed) {
    l.closedEarly = true;
    r.closedEarly++;
  }
}

// The stalled listener: upgrades, says its format, and never reads; its small receive
// buffer fills at once, so everything for it waits in the relay.
net::awaitable<void> stalledListener(Run& r, std::shared_ptr<tcp::socket> sock) {
  const Target& t = r.targets.front();
  error_code ec;
  sock->open(tcp::v4(), ec);
  sock->set_option(net::socket_base::receive_buffer_size(4096), ec);
  co_await sock->async_connect(tcp::endpoint(t.addr, t.port), net::redirect_error(net::use_awaitable, ec));
  std::string req = "GET " + t.path + " HTTP/1.1\r\nHost: " + t.host +
                    "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                    "Sec-WebSocket-Key: c3RhbGxlZC1saXN0ZW5lcg==\r\n\r\n";
  // A masked text frame (mask 0: the payload is its own masked form).
  std::string text = R"({"type":"format","value":"f32"})";
  std::string frame{char(0x81), char(0x80 | text.size()), 0, 0, 0, 0};
  frame += text;
  if (!ec) co_await net::async_write(*sock, net::buffer(req + frame), net::redirect_error(net::use_awaitable, ec));
  std::printf("stalled listener: %s\n", ec ? ec.message().c_str() : "connected, never reads");
  std::fflush(stdout);
}

net::awaitable<void> connector(Run& r, Ctx& c) {
  for (Listener* l : c.mine) {
    while (c.inflight >= (r.opt.http ? kInflightHttp : kInflight) && !r.stopping) co_await sleepFor(1ms);
    if (r.stopping) co_return;
    c.inflight++;
    if (r.opt.http) net::co_spawn(c.io, httpListener(r, c, *l), net::detached);
    else net::co_spawn(c.io, wsListener(r, c, *l), net::detached);
  }
}

bool parseUrl(const std::string& url, bool http, Target& t) {
  std::string scheme = http ? "http://" : "ws://";
  if (url.rfind(scheme, 0) != 0) return false;
  std::string rest = url.substr(scheme.size());
  auto slash = rest.find('/');
  std::string hostPort = rest.substr(0, slash);
  t.path = slash == std::string::npos ? "/" : rest.substr(slash);
  auto colon = hostPort.rfind(':');
  if (colon == std::string::npos) return false;
  t.host = hostPort.substr(0, colon);
  t.port = static_cast<unsigned short>(std::atoi(hostPort.substr(colon + 1).c_str()));
  error_code ec;
  t.addr = net::ip::make_address(t.host == "localhost" ? "127.0.0.1" : t.host, ec);
  // Loopback only: this tool is a load generator.
  return !ec && t.addr.is_loopback() && t.port != 0;
}

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--http") o.http = true;
    else if (a == "--stalled") o.stalled = true;
    else if (a == "--wait-go") o.waitGo = true;
    else if (i + 1 < argc) {
      std::string v = argv[++i];
      if (a == "--url") o.urls.push_back(v);
      else if (a == "-n") o.n = std::atoi(v.c_str());
      else if (a == "--seconds") o.seconds = std::atoi(v.c_str());
      else if (a == "--connect-seconds") o.connectSeconds = std::atoi(v.c_str());
      else if (a == "--threads") o.threads = std::atoi(v.c_str());
      else if (a == "--expect-bps") o.expectBps = std::atof(v.c_str());
      else if (a == "--formats") {
        o.formats.clear();
        for (std::size_t at = 0; at <= v.size();) {
          auto end = std::min(v.find(',', at), v.size());
          if (end > at) o.formats.push_back(v.substr(at, end - at));
          at = end + 1;
        }
      } else return false;
    } else return false;
  }
  return o.n >= 1 && o.n <= 20000 && !o.urls.empty() && o.urls.size() <= std::size_t(o.n) && o.seconds >= 1 && o.seconds <= 3600 && o.connectSeconds >= 1 &&
         o.connectSeconds <= 600 && o.threads >= 1 && o.threads <= 16 && !o.formats.empty();
}

// Waits up to `ms` for a line on stdin.
std::string readLine(int ms) {
  pollfd p{0, POLLIN, 0};
  if (::poll(&p, 1, ms) <= 0) return {};
  std::string line;
  std::getline(std::cin, line);
  return line;
}

struct Window {
  std::vector<std::uint64_t> blocks, bytes;
  Clock::time_point at;
};

Window snapshot(const std::vector<std::unique_ptr<Listener>>& ls) {
  Window w;
  w.at = Clock::now();
  for (auto& l : ls) {
    w.blocks.push_back(l->blocks.load(std::memory_order_relaxed));
    w.bytes.push_back(l->bytes.load(std::memory_order_relaxed));
  }
  return w;
}

// Thousands of listeners in one process: every descriptor allowed.
void raiseOpenFileLimit() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
  }
}

// The q-quantile of sorted values.
double quantile(const std::vector<float>& sorted, double q) {
  if (sorted.empty()) return 0;
  return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(q * double(sorted.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  raiseOpenFileLimit();
  Run r;
  bool urlsOk = parse(argc, argv, r.opt);
  for (const auto& url : r.opt.urls) {
    Target t;
    urlsOk = urlsOk && parseUrl(url, r.opt.http, t);
    r.targets.push_back(t);
  }
  if (!urlsOk) {
    std::fprintf(stderr,
                 "usage: fanload --url ws://127.0.0.1:P/path [--url ...] -n N --seconds S [--stalled] [--formats a,b]\n"
                 "               [--threads T] [--wait-go] [--connect-seconds C]\n"
                 "       fanload --http --url http://127.0.0.1:P/mount -n N --seconds S [--expect-bps B]\n"
                 "(loopback addresses only; N up to 20000, S up to 3600)\n");
    return 2;
  }
  const Options& o = r.opt;
  // The io contexts outlive the listeners: a listener's closer holds its socket.
  std::vector<std::unique_ptr<Ctx>> ctxs;
  std::vector<std::unique_ptr<Listener>> ls;
  for (int i = 0; i < o.threads; i++) {
    ctxs.push_back(std::make_unique<Ctx>());
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) {
      std::perror("fanload: epoll_create1");
      return 1;
    }
    ctxs.back()->ready = ep;
  }
  for (int i = 0; i < o.n; i++) {
    auto l = std::make_unique<Listener>();
    l->t = &r.targets[std::size_t(i) * r.targets.size() / std::size_t(o.n)];
    l->format = o.formats[i % o.formats.size()];
    l->check = fanload::BlockCheck(fanload::formatBits(l->format));
    ctxs[i % o.threads]->mine.push_back(l.get());
    ls.push_back(std::move(l));
  }
  auto stalled = std::make_shared<tcp::socket>(ctxs[0]->io);
  // Keeps every io thread alive until the end, even between connections.
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
  for (auto& c : ctxs) {
    guards.push_back(net::make_work_guard(c->io));
    net::co_spawn(c->io, connector(r, *c), net::detached);
  }
  std::vector<std::thread> threads;
  for (auto& c : ctxs)
    threads.emplace_back([&c = *c, http = o.http] {
      if (http) c.io.run();  // plain HTTP readers are all Asio's
      else runThread(c);
    });

  auto connectEnd = Clock::now() + std::chrono::seconds(o.connectSeconds);
  while (r.sounding + r.failed + r.closedEarly < o.n && Clock::now() < connectEnd) std::this_thread::sleep_for(50ms);
  double connectS = std::chrono::duration<double>(Clock::now() - r.start).count();
  std::printf("ready %d of %d (%d failed) after %.1f s\n", r.sounding.load(), o.n, r.failed.load(), connectS);
  std::fflush(stdout);
  if (o.stalled && !o.http) net::co_spawn(ctxs[0]->io, stalledListener(r, stalled), net::detached);
  if (o.waitGo) {
    // The caller measures the idle relay first; bounded so a lost caller cannot hold us.
    while (readLine(300000) != "go") {
      if (!std::cin) break;
    }
  }
  r.windowFrom = static_cast<long long>(msSince(r.start));
  Window w0 = snapshot(ls);
  std::printf("go\n");
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(o.seconds));
  Window w1 = snapshot(ls);
  r.windowTo = static_cast<long long>(msSince(r.start));
  std::printf("end\n");
  std::fflush(stdout);

  if (o.stalled && !o.http) {
    // Whether the relay has given up on the stalled listener (its FIN or reset arrived).
    tcp_info ti{};
    socklen_t len = sizeof ti;
    bool gone = !stalled->is_open() ||
                ::getsockopt(stalled->native_handle(), IPPROTO_TCP, TCP_INFO, &ti, &len) != 0 ||
                ti.tcpi_state != TCP_ESTABLISHED;
    std::printf("stalled listener at the end: %s\n", gone ? "closed by the relay" : "still connected");
  }
  r.stopping = true;
  for (auto& c : ctxs) {
    net::post(c->io, [&c = *c, stalled, first = &c == &ctxs[0]] {
      for (Listener* l : c.mine)
        if (l->closer) l->closer();
      if (first) {
        error_code e;
        stalled->close(e);
      }
    });
  }
  guards.clear();
  // Bounded: whatever has not wound down in 5 s is stopped.
  auto hardStop = std::thread([&] {
    std::this_thread::sleep_for(5s);
    for (auto& c : ctxs) c->io.stop();
  });
  for (auto& t : threads) t.join();
  for (auto& c : ctxs) c->io.stop();
  hardStop.join();

  // Summary over the measured window.
  double secs = std::chrono::duration<double>(w1.at - w0.at).count();
  std::uint64_t gaps = 0, missed = 0, order = 0, before = 0, wrong = 0, bad = 0, pings = 0, withGaps = 0;
  std::vector<float> rtts;
  std::vector<double> rates;
  int heard = 0;
  for (std::size_t i = 0; i < ls.size(); i++) {
    auto& l = *ls[i];
    gaps += l.check.gaps;
    missed += l.check.missedFrames;
    order += l.check.outOfOrder;
    before += l.check.beforeFormat;
    wrong += l.check.wrongFormat;
    bad += l.check.malformed;
    if (l.check.gaps) withGaps++;
    pings += l.pings;
    rtts.insert(rtts.end(), l.rtts.begin(), l.rtts.end());
    if (l.sounding) heard++;
    rates.push_back(double(o.http ? w1.bytes[i] - w0.bytes[i] : w1.blocks[i] - w0.blocks[i]) / secs);
  }
  std::sort(rates.begin(), rates.end());
  std::sort(rtts.begin(), rtts.end());
  double rttMax = rtts.empty() ? 0 : rtts.back();
  // Unanswered pings count as late.
  double in100 = pings ? double(std::lower_bound(rtts.begin(), rtts.end(), 100.0f) - rtts.begin()) / double(pings) : 0;
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < ls.size(); i++) bytes += w1.bytes[i] - w0.bytes[i];
  const char* unit = o.http ? "bytes/s" : "blocks/s";
  std::printf("listeners %d: %d heard sound, %d failed to connect, %d closed early\n", o.n, heard, r.failed.load(),
              r.closedEarly.load());
  std::printf("per listener over %.1f s: min %.1f, median %.1f, max %.1f %s\n", secs, rates.front(),
              rates[rates.size() / 2], rates.back(), unit);
  std::printf("received %.1f MB/s in all (%.1f kB/s per listener)\n", double(bytes) / secs / 1e6,
              double(bytes) / secs / 1e3 / o.n);
  if (o.http && o.expectBps > 0)
    std::printf("slowest listener at %.0f%% of the stream's rate\n", 100 * rates.front() / o.expectBps);
  if (!o.http) {
    std::printf("gaps %llu (%llu frames missed) in %llu listeners; out of order %llu; wrong format %llu; malformed %llu\n",
                (unsigned long long)gaps, (unsigned long long)missed, (unsigned long long)withGaps,
                (unsigned long long)order, (unsigned long long)wrong, (unsigned long long)bad);
    std::printf("blocks in another format before the asked one took effect: %llu\n", (unsigned long long)before);
    std::printf("pings sent in the window %llu, echoed %zu; round trip median %.1f ms, 99th percentile %.1f ms, "
                "max %.1f ms; %.1f%% answered within 100 ms\n",
                (unsigned long long)pings, rtts.size(), quantile(rtts, 0.5), quantile(rtts, 0.99), rttMax, 100 * in100);
  }
  std::printf("result listeners=%d heard=%d failed=%d closed=%d gaps=%llu order=%llu wrong=%llu malformed=%llu "
              "minrate=%.2f medrate=%.2f bytes_per_s=%.0f pings=%llu echoed=%zu ping_p50=%.1f ping_p99=%.1f "
              "ping_max=%.1f ping_in100=%.4f\n",
              o.n, heard, r.failed.load(), r.closedEarly.load(), (unsigned long long)gaps, (unsigned long long)order,
              (unsigned long long)wrong, (unsigned long long)bad, rates.front(), rates[rates.size() / 2],
              double(bytes) / secs, (unsigned long long)pings, rtts.size(), quantile(rtts, 0.5), quantile(rtts, 0.99),
              rttMax, in100);
  std::fflush(stdout);
  return order || wrong || bad ? 1 : 0;
}
