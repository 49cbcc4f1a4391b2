// The relay's WebRTC port (`initRTC`): one UDP socket and one TCP listener (IPv4, all
// addresses) that every call shares. A datagram is routed by its source address once that
// address passed a check, else by the USERNAME of its STUN check (our ufrag first). TCP
// connections carry ICE-TCP frames and get a 4 MiB write queue each. One task per socket
// and per connection, plus a ticker that drives every peer's timers, all on one strand;
// calls from other threads go through the routing lock.
#pragma once
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>

#include "Peer.h"

namespace rv::rtc {

class RtcServer : public std::enable_shared_from_this<RtcServer> {
 public:
  static constexpr std::size_t kTcpQueueLimit = 4 << 20;
  // An ICE-TCP connection whose first check has not passed by then is closed, so idle
  // connections cannot pile up on the port.
  static constexpr auto kTcpCheckLimit = std::chrono::seconds(30);

  // Opens the port and starts its tasks on `io`; `address` is the IPv4 address announced
  // in the answers. Logs nothing; the caller logs the outcome.
  static std::shared_ptr<RtcServer> start(boost::asio::io_context& io, int port, std::string address,
                                          std::string& error);
  ~RtcServer();

  // `initRTC`: start() with the relay's log lines, "webrtc voice on port %d (udp+tcp)" or
  // "webrtc voice off: <error>"; without a port (0 or less) WebRTC stays off silently.
  static std::shared_ptr<RtcServer> init(boost::asio::io_context& io, int port, std::string address);

  // `newRTCPeer` without the studio's side: a peer for this offer, routed on this port.
  Peer::Made newPeer(std::string_view offerSdp, Peer::Events events);
  void stop();
  int port() const { return port_; }

 private:
  struct TcpConn;
  using AddrKey = std::tuple<std::uint32_t, std::uint16_t, bool, std::uint64_t>;
  static AddrKey key(const Endpoint& e);

  RtcServer(boost::asio::io_context& io, std::string address);
  boost::asio::awaitable<void> udpLoop();
  boost::asio::awaitable<void> acceptLoop();
  boost::asio::awaitable<void> tcpReader(std::shared_ptr<TcpConn> conn);
  boost::asio::awaitable<void> tcpWriter(std::shared_ptr<TcpConn> conn);
  boost::asio::awaitable<void> tcpCheckLimit(std::shared_ptr<TcpConn> conn);
  boost::asio::awaitable<void> ticker();
  void route(ByteView datagram, const Endpoint& from);
  void sendTo(ByteView datagram, const Endpoint& to);

  boost::asio::io_context& io_;
  boost::asio::any_io_executor strand_;  // where the port's own tasks run
  std::string address_;
  int port_ = 0;
  boost::asio::ip::udp::socket udp_;
  boost::asio::ip::tcp::acceptor tcp_;
  boost::asio::steady_timer tickTimer_;
  std::shared_ptr<DtlsCertificate> cert_;
  bool stopped_ = false;

  std::mutex mu_;  // guards the routing tables and the connection list
  std::map<std::string, std::weak_ptr<Peer>> byUfrag_;
  std::map<AddrKey, std::weak_ptr<Peer>> byAddr_;
  std::map<std::uint64_t, std::shared_ptr<TcpConn>> conns_;
  std::uint64_t nextConn_ = 1;
};

}  // namespace rv::rtc
