/*
 * Moves packets between the port's shared UDP and TCP sockets and the peers of the calls. The UDP
 * loop and the TCP readers hand what they receive to route, which finds the peer and notes the
 * address once the peer's incoming returns true. Peers answer through the callback that newPeer
 * gives them, which ends in sendTo: UDP goes out at once, TCP is queued for the connection's
 * writer task. mu_ guards the tables and the connections' queues, and is released before a peer
 * handles a packet or a timer tick. start opens both sockets before it spawns the loops, and stop
 * ends them.
 */
#include "RtcServer.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cstring>

#include "Demux.h"
#include "Log.h"
#include "Stun.h"

namespace rv::rtc {

namespace net = boost::asio;
using net::ip::tcp;
using net::ip::udp;
using boost::system::error_code;
using namespace std::chrono_literals;

// One ICE-TCP connection, held by conns_ and by its own reader, writer and limit tasks, so it
// outlives its removal from the table until the last of them ends. mu_ guards queue, queued and
// closed.
struct RtcServer::TcpConn {
  explicit TcpConn(net::io_context& io) : socket(io), wake(io) {}
  tcp::socket socket;
  Endpoint from;
  std::deque<Bytes> queue;  // framed packets waiting to be written
  // Bytes in queue plus the packet being written, since tcpWriter subtracts a packet only after
  // its write ends.
  std::size_t queued = 0;
  net::steady_timer wake;   // cancelled to wake the writer
  bool closed = false;
};

namespace {
// Every descriptor is close-on-exec from birth; Asio would open without the flag.
int boundSocket(int type, int port, std::string& error) {
  // The listener is non-blocking too: acceptLoop calls accept4 directly, and a client that left
  // after the wait reported it would otherwise block the strand.
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(std::uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  // Only the stream socket listens. The error text is built before ::close, which may change
  // errno.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      (type == SOCK_STREAM && ::listen(fd, 128) != 0)) {
    error = "port " + std::to_string(port) + ": " + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

// Without a known public address the host's own first IPv4 address (not loopback) is
// announced, as a relay on a machine with a public interface needs no mapping.
std::string firstInterfaceAddress() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  std::string found;
  for (ifaddrs* i = list; i && found.empty(); i = i->ifa_next) {
    // ifa_addr can be null for an interface without an address, so it is tested before its family
    // is read.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK))
      continue;
    char text[INET_ADDRSTRLEN];
    auto* a = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
    if (::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text)) found = text;
  }
  ::freeifaddrs(list);
  return found;
}

Endpoint endpointOf(const sockaddr_in& a, bool tcp, std::uint64_t conn) {
  Endpoint e;
  std::memcpy(e.ip.data(), &a.sin_addr.s_addr, 4);
  e.port = ntohs(a.sin_port);
  e.tcp = tcp;
  e.conn = conn;
  return e;
}

void spawn(const net::any_io_executor& ex, net::awaitable<void> task) {
  net::co_spawn(ex, std::move(task), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      logLine(std::string("webrtc: ") + x.what());
    }
  });
}
}  // namespace

// All four parts count: the same address over UDP and TCP gives different keys, and conn separates
// two TCP connections that reuse one address and port.
RtcServer::AddrKey RtcServer::key(const Endpoint& e) {
  return {be32(e.ip.data()), e.port, e.tcp, e.conn};
}

RtcServer::RtcServer(net::io_context& io, std::string address)
    : io_(io), strand_(net::make_strand(io)), address_(std::move(address)), udp_(io), tcp_(io), tickTimer_(io) {}

RtcServer::~RtcServer() = default;

// The object belongs to a shared_ptr before the tasks start, because they call shared_from_this. A
// descriptor already assigned to udp_ is closed with the object if a later step returns null.
std::shared_ptr<RtcServer> RtcServer::start(net::io_context& io, int port, std::string address, std::string& error) {
  if (address.empty()) address = firstInterfaceAddress();
  if (address.empty()) {
    error = "no IPv4 address to announce";
    return nullptr;
  }
  std::shared_ptr<RtcServer> s(new RtcServer(io, std::move(address)));
  s->cert_ = DtlsCertificate::make(error);
  if (!s->cert_) return nullptr;
  int u = boundSocket(SOCK_DGRAM, port, error);
  if (u < 0) return nullptr;
  error_code ec;
  s->udp_.assign(udp::v4(), u, ec);
  int t = boundSocket(SOCK_STREAM, port, error);
  if (t < 0) return nullptr;
  s->tcp_.assign(tcp::v4(), t, ec);
  if (ec) {
    error = ec.message();
    return nullptr;
  }
  s->port_ = port;
  spawn(s->strand_, s->udpLoop());
  spawn(s->strand_, s->acceptLoop());
  spawn(s->strand_, s->ticker());
  return s;
}

std::shared_ptr<RtcServer> RtcServer::init(net::io_context& io, int port, std::string address) {
  if (port <= 0) return nullptr;
  std::string error;
  auto server = start(io, port, std::move(address), error);
  if (server) logLine("webrtc voice on port " + std::to_string(port) + " (udp+tcp)");
  else logLine("webrtc voice off: " + error);
  return server;
}

// Posts the work to the strand, where the loops use the same sockets and stopped_, so it can
// return before anything is closed. Closing makes the pending waits fail, which ends the loops;
// the peers themselves are not touched.
void RtcServer::stop() {
  net::post(strand_, [self = shared_from_this()] {
    self->stopped_ = true;
    error_code ec;
    self->udp_.close(ec);
    self->tcp_.close(ec);
    self->tickTimer_.cancel();
    std::lock_guard lock(self->mu_);
    for (auto& [id, c] : self->conns_) {
      c->closed = true;
      c->socket.close(ec);
      c->wake.cancel();
    }
    // The tasks hold their own pointers, so clearing the table does not free a connection still in
    // use.
    self->conns_.clear();
  });
}

// The caller owns the peer. The table points to it weakly and its send callback points to the
// server weakly, so neither keeps the other alive, and packets sent after the server is gone are
// dropped.
Peer::Made RtcServer::newPeer(std::string_view offerSdp, Peer::Events events) {
  std::weak_ptr<RtcServer> weak = weak_from_this();
  PeerSetup setup{cert_, address_, port_};
  Peer::Made made = Peer::make(
      setup, offerSdp,
      [weak](ByteView d, const Endpoint& to) {
        if (auto self = weak.lock()) self->sendTo(d, to);
      },
      std::move(events), MediaClock::now());
  if (made.peer) {
    std::lock_guard lock(mu_);
    byUfrag_[made.peer->localUfrag()] = made.peer;
  }
  return made;
}

// The lookup copies a shared_ptr under mu_ and then lets the lock go: incoming may answer through
// sendTo, which takes mu_ for TCP, and std::mutex is not recursive.
void RtcServer::route(ByteView datagram, const Endpoint& from) {
  std::shared_ptr<Peer> peer;
  {
    std::lock_guard lock(mu_);
    if (auto it = byAddr_.find(key(from)); it != byAddr_.end()) peer = it->second.lock();
    if (!peer && classifyPacket(datagram) == PacketKind::Stun) {
      StunRead r = readStun(datagram);
      const std::string& user = r.message.username;
      // For the user name "abcd:wxyz" the key is "abcd"; without a colon, find gives npos and
      // substr keeps the whole name.
      if (auto it = byUfrag_.find(user.substr(0, user.find(':'))); it != byUfrag_.end()) peer = it->second.lock();
    }
  }
  if (!peer) return;
  if (peer->incoming(datagram, from, MediaClock::now())) {
    std::lock_guard lock(mu_);
    byAddr_[key(from)] = peer;
  }
}

void RtcServer::sendTo(ByteView datagram, const Endpoint& to) {
  if (!to.tcp) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(to.port);
    std::memcpy(&a.sin_addr.s_addr, to.ip.data(), 4);
    // A full send buffer drops the packet, as the network would.
    ::sendto(udp_.native_handle(), datagram.data(), datagram.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
             reinterpret_cast<sockaddr*>(&a), sizeof a);
    return;
  }
  // An empty result is not queued, which lets tcpWriter take an empty packet to mean an empty
  // queue.
  Bytes framed = tcpFrame(datagram);
  if (framed.empty()) return;
  std::lock_guard lock(mu_);
  auto it = conns_.find(to.conn);
  if (it == conns_.end()) return;
  TcpConn& c = *it->second;
  // A packet over the limit is dropped whole. With 4,194,000 bytes queued, a framed packet of 304
  // bytes still fits the 4,194,304 and one of 305 does not.
  if (c.closed || c.queued + framed.size() > kTcpQueueLimit) return;
  c.queued += framed.size();
  c.queue.push_back(std::move(framed));
  // tcpWriter may have just found the queue empty and not be waiting yet. Posted to the strand,
  // the cancel runs only after the writer has suspended, so the wake-up is not lost.
  net::post(strand_, [conn = it->second] { conn->wake.cancel(); });
}

net::awaitable<void> RtcServer::udpLoop() {
  auto self = shared_from_this();
  std::vector<std::uint8_t> buf(2048);
  while (!stopped_) {
    udp::endpoint sender;
    error_code ec;
    std::size_t n = co_await udp_.async_receive_from(net::buffer(buf), sender, net::redirect_error(net::use_awaitable, ec));
    // A closed socket ends the loop; other errors only skip one receive.
    if (ec == net::error::operation_aborted || !udp_.is_open()) break;
    if (ec || !sender.address().is_v4()) continue;
    Endpoint from;
    auto bytes = sender.address().to_v4().to_bytes();
    std::copy(bytes.begin(), bytes.end(), from.ip.begin());
    from.port = sender.port();
    // The next receive overwrites buf, so anything needed after route returns must have been
    // copied.
    route(ByteView(buf.data(), n), from);
  }
}

net::awaitable<void> RtcServer::acceptLoop() {
  auto self = shared_from_this();
  while (!stopped_) {
    error_code ec;
    // Waits for readiness only and accepts by hand, so that accept4 can set close-on-exec in the
    // same step.
    co_await tcp_.async_wait(tcp::acceptor::wait_read, net::redirect_error(net::use_awaitable, ec));
    if (ec == net::error::operation_aborted || !tcp_.is_open()) break;
    sockaddr_in a{};
    socklen_t len = sizeof a;
    int fd = ::accept4(tcp_.native_handle(), reinterpret_cast<sockaddr*>(&a), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0 || a.sin_family != AF_INET) {
      if (fd >= 0) ::close(fd);
      continue;
    }
    auto conn = std::make_shared<TcpConn>(io_);
    conn->socket.assign(tcp::v4(), fd, ec);
    if (ec) continue;
    {
      // The entry is in the table before the tasks start, since sendTo looks up the reply to the
      // first packet there.
      std::lock_guard lock(mu_);
      conn->from = endpointOf(a, true, nextConn_++);
      conns_[conn->from.conn] = conn;
    }
    spawn(strand_, tcpReader(conn));
    spawn(strand_, tcpWriter(conn));
    spawn(strand_, tcpCheckLimit(conn));
  }
}

net::awaitable<void> RtcServer::tcpReader(std::shared_ptr<TcpConn> conn) {
  auto self = shared_from_this();
  Bytes buf;
  std::uint8_t chunk[16384];
  for (;;) {
    error_code ec;
    std::size_t n = co_await conn->socket.async_read_some(net::buffer(chunk), net::redirect_error(net::use_awaitable, ec));
    if (ec) break;
    buf.insert(buf.end(), chunk, chunk + n);
    // A read can end inside a frame. If 100 bytes hold a whole frame of 60 and 40 bytes of the
    // next, used becomes 60, those are erased in one move and the 40 wait for the next read.
    std::size_t used = 0;
    for (;;) {
      TcpFrameRead f = readTcpFrame(ByteView(buf).subspan(used));
      if (f.status == TcpFrameStatus::NeedMore) break;
      if (!f.frame.empty()) route(f.frame, conn->from);
      used += f.consumed;
    }
    buf.erase(buf.begin(), buf.begin() + std::ptrdiff_t(used));
  }
  // A failed write or the check limit leads here too, as closing the socket fails the pending
  // read. The cancel wakes the writer, which sees closed and ends.
  std::lock_guard lock(mu_);
  conn->closed = true;
  conn->wake.cancel();
  conns_.erase(conn->from.conn);
  byAddr_.erase(key(conn->from));
}

// The only task that writes to this socket, so frames cannot interleave. mu_ is held to take a
// packet or adjust the count, not across a co_await.
net::awaitable<void> RtcServer::tcpWriter(std::shared_ptr<TcpConn> conn) {
  auto self = shared_from_this();
  for (;;) {
    Bytes next;
    bool closed = false;
    {
      std::lock_guard lock(mu_);
      closed = conn->closed;
      if (!conn->queue.empty()) {
        next = std::move(conn->queue.front());
        conn->queue.pop_front();
      }
    }
    if (closed) break;
    if (next.empty()) {
      // The hour is only an upper bound: sendTo or a close cancels the wait, and either way the
      // queue is looked at again.
      conn->wake.expires_after(1h);
      error_code ec;
      co_await conn->wake.async_wait(net::redirect_error(net::use_awaitable, ec));
      continue;
    }
    error_code ec;
    co_await net::async_write(conn->socket, net::buffer(next), net::redirect_error(net::use_awaitable, ec));
    {
      std::lock_guard lock(mu_);
      conn->queued -= next.size();
    }
    if (ec) break;
  }
  error_code ec;
  conn->socket.close(ec);
}

net::awaitable<void> RtcServer::tcpCheckLimit(std::shared_ptr<TcpConn> conn) {
  net::steady_timer limit(io_, kTcpCheckLimit);
  error_code ec;
  co_await limit.async_wait(net::redirect_error(net::use_awaitable, ec));
  std::lock_guard lock(mu_);
  // A connection that passed a check is routed by its address from then on.
  if (conn->closed || byAddr_.count(key(conn->from))) co_return;
  // Closing the socket fails tcpReader's read, and the reader then takes the connection out of
  // conns_.
  conn->closed = true;
  conn->socket.close(ec);
  conn->wake.cancel();
}

net::awaitable<void> RtcServer::ticker() {
  auto self = shared_from_this();
  while (!stopped_) {
    tickTimer_.expires_after(50ms);
    error_code ec;
    co_await tickTimer_.async_wait(net::redirect_error(net::use_awaitable, ec));
    if (stopped_) break;
    // Peers are asked outside the server's lock: a peer sending holds its own lock and
    // then takes the server's, so the server never waits on a peer while holding its own.
    std::vector<std::shared_ptr<Peer>> peers;
    {
      std::lock_guard lock(mu_);
      for (auto& [ufrag, weak] : byUfrag_)
        if (auto p = weak.lock()) peers.push_back(std::move(p));
    }
    // These bare pointers are valid because peers holds the objects until the end of this round.
    std::vector<Peer*> gone;
    for (auto& p : peers)
      if (p->closed()) gone.push_back(p.get());
    {
      std::lock_guard lock(mu_);
      // Also true for a peer that no longer exists, so both tables shed expired entries.
      auto dead = [&](const std::weak_ptr<Peer>& w) {
        auto p = w.lock();
        return !p || std::find(gone.begin(), gone.end(), p.get()) != gone.end();
      };
      std::erase_if(byUfrag_, [&](const auto& kv) { return dead(kv.second); });
      std::erase_if(byAddr_, [&](const auto& kv) { return dead(kv.second); });
    }
    const auto now = MediaClock::now();
    for (auto& p : peers) p->tick(now);
  }
}

}  // namespace rv::rtc
