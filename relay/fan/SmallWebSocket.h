// A WebSocket of the relay's own over any Asio stream, holding only what it uses: a small
// input buffer, the message being received, and a frame header being sent. Each message
// goes out as one frame (header and payload in one gather write). One read and one write
// may be pending at once; control frames reach the reader's caller (a ping's pong is the
// caller's to queue, so that it never crosses the one writer). So is the close frame that
// answers the peer's close or a fault (`closeAnswer`).
#pragma once
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/websocket/error.hpp>

#include <algorithm>
#include <array>
#include <concepts>
#include <cstring>
#include <optional>
#include <random>
#include <string>

#include "WsFrames.h"

namespace rv {

// The TCP socket at the bottom of a stream, for ending a connection.
inline boost::asio::ip::tcp::socket& tcpSocketOf(boost::asio::ip::tcp::socket& s) { return s; }
inline boost::asio::ip::tcp::socket& tcpSocketOf(boost::beast::tcp_stream& s) { return s.socket(); }

template <class Stream>
class SmallWebSocket {
 public:
  enum class Role { Server, Client };

  SmallWebSocket(Stream s, Role role, std::size_t messageMax)
      : s_(std::move(s)), role_(role), reader_(role == Role::Server, messageMax) {}

  Stream& next_layer() { return s_; }
  // Bytes that arrived with the handshake's answer: they are the first read.
  void preload(std::string_view bytes) { early_.assign(bytes); }

  // What `read` got.
  enum class Got { Message, Ping, Pong };

  // The next message (`text` says its kind) or control frame (its payload in `msg`); an
  // error, the peer's close, a protocol fault or an oversized message end it with `ec`.
  boost::asio::awaitable<Got> read(std::string& msg, bool& text, boost::system::error_code& ec) {
    namespace net = boost::asio;
    using R = relay::WsReader::Got;
    for (;;) {
      R g = R::NeedMore;
      if (!early_.empty()) {
        std::string_view in(early_);
        g = reader_.feed(in);
        early_.erase(0, early_.size() - in.size());
        if (early_.empty()) early_.shrink_to_fit();
      } else if constexpr (kLends) {
        // A stream that lends what it received: parsed where it lies, and a wait only
        // when nothing is there yet.
        auto b = s_.front();
        if (b.size() == 0) {
          co_await s_.async_wait_data(net::redirect_error(net::use_awaitable, ec));
          if (ec) co_return Got::Message;
          continue;
        }
        std::string_view in(static_cast<const char*>(b.data()), b.size());
        g = reader_.feed(in);
        s_.consume(b.size() - in.size());
      } else if (have_ > 0) {
        std::string_view in(in_.data() + at_, have_);
        g = reader_.feed(in);
        at_ = in.data() - in_.data();
        have_ = in.size();
      }
      if (!kLends && g == R::NeedMore && have_ == 0 && early_.empty()) {
        // A long payload is read straight into the message; headers and short ones
        // through the small buffer.
        if (reader_.payloadDue() >= in_.size()) {
          char* p = reader_.payloadRoom(64 * 1024);
          std::size_t n = co_await s_.async_read_some(net::buffer(p, reader_.roomSize()),
                                                      net::redirect_error(net::use_awaitable, ec));
          g = reader_.filled(ec ? 0 : n);
          if (ec) co_return Got::Message;
        } else {
          std::size_t n =
              co_await s_.async_read_some(net::buffer(in_), net::redirect_error(net::use_awaitable, ec));
          if (ec) co_return Got::Message;
          at_ = 0;
          have_ = n;
          continue;
        }
      }
      switch (g) {
        case R::NeedMore:
          continue;
        case R::Message:
          msg = std::move(reader_.message());
          reader_.message() = std::string();
          text = reader_.text();
          co_return Got::Message;
        case R::Ping:
        case R::Pong:
          msg = reader_.control();
          co_return g == R::Ping ? Got::Ping : Got::Pong;
        case R::Close: {
          // The peer's status code is echoed; a close without one is answered without one.
          const std::string& c = reader_.control();
          closeCode_ = c.size() >= 2 ? std::uint16_t((std::uint8_t(c[0]) << 8) | std::uint8_t(c[1])) : kNoCode;
          if (c.size() == 1) closeCode_ = kProtocolFault;
          ec = boost::beast::websocket::error::closed;
          co_return Got::Message;
        }
        case R::TooBig:
          closeCode_ = kTooBig;
          ec = boost::beast::websocket::error::message_too_big;
          co_return Got::Message;
        case R::Bad:
          closeCode_ = kProtocolFault;
          ec = boost::beast::websocket::error::bad_opcode;
          co_return Got::Message;
      }
    }
  }

  // After `read` ended with the peer's close, a protocol fault or an oversized message: the
  // payload of the close frame the peer is owed before the connection ends. None after
  // any other end.
  std::optional<std::string> closeAnswer() const {
    if (closeCode_ == 0) return std::nullopt;
    if (closeCode_ == kNoCode) return std::string();
    return std::string{char(closeCode_ >> 8), char(closeCode_ & 0xff)};
  }

  // The end of a connection whose close frame has been written: the relay sends nothing
  // more and reads (dropping what comes) until the peer ends its side too, `limit` at
  // most, then closes. A peer that still sends as the connection closes would get a reset
  // instead, and a reset can take the close frame with it before the peer has read it.
  boost::asio::awaitable<void> linger(std::chrono::milliseconds limit) {
    namespace net = boost::asio;
    auto& sock = tcpSocketOf(boost::beast::get_lowest_layer(s_));
    boost::system::error_code ec;
    sock.shutdown(net::socket_base::shutdown_send, ec);
    net::steady_timer t(sock.get_executor(), limit);
    t.async_wait([&sock](boost::system::error_code e) {
      boost::system::error_code ignored;
      if (!e) sock.cancel(ignored);
    });
    while (!ec) {
      char drop[512];
      co_await sock.async_read_some(net::buffer(drop), net::redirect_error(net::use_awaitable, ec));
    }
    t.cancel();
    sock.close(ec);
  }

  // Writes `payload` as one frame with `opcode`; the payload stays valid until the write
  // completes. A server's write has no coroutine of its own: it is the gather write of
  // header and payload, awaited by the caller, so a listener being written to holds only
  // the write's operation.
  boost::asio::awaitable<std::size_t> write(std::uint8_t opcode, boost::asio::const_buffer payload,
                                            boost::system::error_code& ec) {
    namespace net = boost::asio;
    if (role_ != Role::Server) return writeMasked(opcode, payload, ec);
    std::size_t n = relay::frameHeader(hdr_, opcode, payload.size());
    std::array<net::const_buffer, 2> bufs{net::buffer(hdr_.data(), n), payload};
    return net::async_write(s_, bufs, net::redirect_error(net::use_awaitable, ec));
  }

  // The frame for `payload`, as much of it as the connection takes at once, without
  // waiting: a listener's socket mostly has room for a whole message, which then costs one
  // system call and no asynchronous operation. Returns the frame's bytes written, and in
  // `whole` whether that was all of it; `writeRest` writes the rest (the same `opcode` and
  // `payload`, nothing written in between). A stream that cannot send this way writes 0.
  std::size_t tryWrite(std::uint8_t opcode, boost::asio::const_buffer payload, bool& whole,
                       boost::system::error_code& ec) {
    namespace net = boost::asio;
    whole = false;
    if constexpr (requires(std::array<net::const_buffer, 2> b) { s_.trySend(b, ec); }) {
      if (role_ == Role::Server) {
        std::size_t n = relay::frameHeader(hdr_, opcode, payload.size());
        std::array<net::const_buffer, 2> bufs{net::buffer(hdr_.data(), n), payload};
        std::size_t sent = s_.trySend(bufs, ec);
        whole = !ec && sent == n + payload.size();
        return sent;
      }
    }
    return 0;
  }
  boost::asio::awaitable<std::size_t> writeRest(std::uint8_t opcode, boost::asio::const_buffer payload,
                                                std::size_t done, boost::system::error_code& ec) {
    namespace net = boost::asio;
    if (done == 0) return write(opcode, payload, ec);
    // The header is still in hdr_ from tryWrite.
    std::size_t n = relay::frameHeader(hdr_, opcode, payload.size());
    std::size_t inHeader = std::min(done, n);
    std::array<net::const_buffer, 2> bufs{net::buffer(hdr_.data() + inHeader, n - inHeader),
                                          payload + (done - inHeader)};
    return net::async_write(s_, bufs, net::redirect_error(net::use_awaitable, ec));
  }

 private:
  // A client masks: the frame is made whole in a buffer of its own size.
  boost::asio::awaitable<std::size_t> writeMasked(std::uint8_t opcode, boost::asio::const_buffer payload,
                                                  boost::system::error_code& ec) {
    namespace net = boost::asio;
    std::uint8_t mask[4];
    std::uint32_t r = maskSource()();
    for (int i = 0; i < 4; ++i) mask[i] = std::uint8_t(r >> (8 * i));
    std::size_t n = relay::frameHeader(hdr_, opcode, payload.size(), mask);
    std::string frame(n + payload.size(), '\0');
    std::memcpy(frame.data(), hdr_.data(), n);
    std::memcpy(frame.data() + n, payload.data(), payload.size());
    relay::wsMask(reinterpret_cast<std::uint8_t*>(frame.data() + n), payload.size(), mask, 0);
    co_return co_await net::async_write(s_, net::buffer(frame), net::redirect_error(net::use_awaitable, ec));
  }

  static std::mt19937& maskSource() {
    thread_local std::mt19937 g{std::random_device{}()};
    return g;
  }

  static constexpr bool kLends = requires(Stream& s) {
    { s.front() } -> std::convertible_to<boost::asio::const_buffer>;
    s.consume(std::size_t(1));
  };

  static constexpr std::uint16_t kNoCode = 1005;  // never sent: a close without a code
  static constexpr std::uint16_t kProtocolFault = 1002;
  static constexpr std::uint16_t kTooBig = 1009;

  Stream s_;
  Role role_;
  std::uint16_t closeCode_ = 0;  // 0: no close frame owed
  relay::WsReader reader_;
  std::string early_;
  std::array<char, 128> in_;
  std::size_t at_ = 0, have_ = 0;
  std::array<std::uint8_t, 14> hdr_;
};

}  // namespace rv
