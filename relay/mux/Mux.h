// The stream multiplexer carried over a studio's link (yamux's published framing and
// flow control). The relay is the client side and opens the streams (odd ids); the
// agent is the server side and accepts them. A stream is an Asio stream, so Beast's
// HTTP and WebSocket run over it unchanged. Everything runs on one executor.
#pragma once
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/role.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "LinkIo.h"

namespace rv::mux {

struct Config {
  std::size_t acceptBacklog = 256;
  bool keepAlive = true;
  std::chrono::milliseconds keepAliveInterval{15000};
  std::chrono::milliseconds writeTimeout{45000};
  std::uint32_t maxStreamWindow = 1 << 20;
  // A link that wrote no data for this long waits as long for more data frames before it
  // writes a few small ones, so that blocks the app writes to several streams at once
  // leave in one write (and reach the peer as one read). A control frame, or a frame's
  // worth of data, ends the wait.
  std::chrono::microseconds writeCoalesce{0};
  std::chrono::milliseconds streamOpenTimeout{75000};
  std::chrono::milliseconds streamCloseTimeout{300000};
  // The relay opens every stream itself: a stream its peer opens is reset at once, so a
  // peer cannot park data in streams nobody will read.
  bool acceptStreams = true;
  // Receives the session's warnings and errors ("[WARN] yamux: ...", "[ERR] yamux: ...").
  std::function<void(const std::string&)> log;
};

constexpr std::uint32_t kInitialWindow = 256 * 1024;
// Data frames are cut to this size so a control frame never waits behind more than a few.
constexpr std::size_t kMaxDataFrame = 64 * 1024;

// A data frame's bytes, taken from the session's spare blocks and given back once written.
using Block = std::unique_ptr<std::uint8_t[]>;

// A completion waiting inside the session: posted to its handler's executor when done.
class PendingOp {
 public:
  virtual ~PendingOp() = default;
  virtual void complete(error_code ec, std::size_t n) = 0;
};

template <class Handler>
class PendingOpOf final : public PendingOp {
 public:
  PendingOpOf(Handler h, net::any_io_executor ex)
      : h_(std::move(h)), work_(net::make_work_guard(net::get_associated_executor(h_, ex))) {}
  void complete(error_code ec, std::size_t n) override {
    auto ex = work_.get_executor();
    net::post(ex, boost::beast::bind_front_handler(std::move(h_), ec, n));
    work_.reset();
  }

 private:
  Handler h_;
  net::executor_work_guard<net::associated_executor_t<Handler, net::any_io_executor>> work_;
};

class Session;
struct StreamState;
struct Ops;

// One multiplexed stream. Move-only; destroying an open stream closes it (FIN).
class MuxStream {
 public:
  using executor_type = net::any_io_executor;

  MuxStream() = default;
  explicit MuxStream(std::shared_ptr<StreamState> st);
  MuxStream(MuxStream&&) noexcept;
  MuxStream& operator=(MuxStream&&) noexcept;
  ~MuxStream();

  executor_type get_executor() const;
  std::uint32_t id() const;
  bool valid() const { return st_ != nullptr; }

  template <class MutableBufferSequence, class ReadHandler>
  auto async_read_some(const MutableBufferSequence& buffers, ReadHandler&& handler) {
    return net::async_initiate<ReadHandler, void(error_code, std::size_t)>(
        [this](auto h, const MutableBufferSequence& b) {
          withBuffers<net::mutable_buffer>(b, [&](std::span<const net::mutable_buffer> bufs) {
            startRead(bufs, std::make_unique<PendingOpOf<std::decay_t<decltype(h)>>>(std::move(h), get_executor()));
          });
        },
        handler, buffers);
  }

  template <class ConstBufferSequence, class WriteHandler>
  auto async_write_some(const ConstBufferSequence& buffers, WriteHandler&& handler) {
    return net::async_initiate<WriteHandler, void(error_code, std::size_t)>(
        [this](auto h, const ConstBufferSequence& b) {
          withBuffers<net::const_buffer>(b, [&](std::span<const net::const_buffer> bufs) {
            startWrite(bufs, std::make_unique<PendingOpOf<std::decay_t<decltype(h)>>>(std::move(h), get_executor()));
          });
        },
        handler, buffers);
  }

  // Reading without a copy: wait until bytes have arrived (completes with how many, or
  // with the stream's end), write out what data() lends, then consume() it. The lent
  // buffers stay valid until consume().
  template <class Handler>
  auto async_wait_data(Handler&& handler) {
    return net::async_initiate<Handler, void(error_code, std::size_t)>(
        [this](auto h) {
          startWaitData(std::make_unique<PendingOpOf<std::decay_t<decltype(h)>>>(std::move(h), get_executor()));
        },
        handler);
  }
  std::vector<net::const_buffer> data(std::size_t max) const;
  // The first of the bytes data() lends, without a wait (empty when none is there yet).
  net::const_buffer front() const;
  void consume(std::size_t n);

  // Sending without a copy, for a stream fed by one task: wait until the peer's window
  // has room (completes with how many bytes may be sent now), fill blocks of
  // kMaxDataFrame bytes, and hand them over; each block becomes a frame as it is.
  template <class Handler>
  auto async_wait_send_room(Handler&& handler) {
    return net::async_initiate<Handler, void(error_code, std::size_t)>(
        [this](auto h) {
          startWaitRoom(std::make_unique<PendingOpOf<std::decay_t<decltype(h)>>>(std::move(h), get_executor()));
        },
        handler);
  }
  Block takeBlock();
  // Queues the first `n` bytes of `block` as one frame; n at most kMaxDataFrame and, with
  // the frames sent since, the room the last wait reported. False when the stream can
  // no longer send.
  bool sendBlock(Block block, std::size_t n);

  // Ends this side's sending (FIN); reading goes on until the peer's FIN.
  void close();
  // Abandons the stream at once (RST).
  void reset();

 private:
  // A call's buffers as a span: on the stack for the usual few, so a read or write
  // allocates nothing for them (the stream keeps its own copy, reused call after call).
  template <class Buffer, class Sequence, class F>
  static void withBuffers(const Sequence& b, F&& f) {
    auto first = net::buffer_sequence_begin(b), last = net::buffer_sequence_end(b);
    std::array<Buffer, 8> few;
    std::size_t n = 0;
    for (auto it = first; it != last; ++it) {
      if (n == few.size()) {
        std::vector<Buffer> many(first, last);
        f(std::span<const Buffer>(many));
        return;
      }
      few[n++] = Buffer(*it);
    }
    f(std::span<const Buffer>(few.data(), n));
  }
  void startRead(std::span<const net::mutable_buffer> bufs, std::unique_ptr<PendingOp> op);
  void startWrite(std::span<const net::const_buffer> bufs, std::unique_ptr<PendingOp> op);
  void startWaitRoom(std::unique_ptr<PendingOp> op);
  void startWaitData(std::unique_ptr<PendingOp> op);

  std::shared_ptr<StreamState> st_;
};

// Beast's WebSocket closes its stream through these (and the last on a time-out).
inline void beast_close_socket(MuxStream& s) { s.reset(); }
void teardown(boost::beast::role_type, MuxStream& s, error_code& ec);
template <class TeardownHandler>
void async_teardown(boost::beast::role_type, MuxStream& s, TeardownHandler&& handler) {
  s.close();
  net::post(s.get_executor(), boost::beast::bind_front_handler(std::move(handler), error_code{}));
}

class Session : public std::enable_shared_from_this<Session> {
 public:
  enum class Side { Client, Server };

  // Starts the session's reader, writer and keep-alive on `ex`.
  static std::shared_ptr<Session> start(net::any_io_executor ex, std::unique_ptr<LinkIo> link, Side side,
                                        Config config);
  ~Session();

  // Opens a new stream; an invalid stream when the session is closed.
  MuxStream open();
  // Waits for the peer's next stream; nothing once the session is closed.
  net::awaitable<std::optional<MuxStream>> accept();
  // Returns when the session has shut down.
  net::awaitable<void> waitClosed();

  void close(std::string reason = "session closed");
  bool isClosed() const { return closed_; }
  const std::string& closeReason() const { return closeReason_; }
  std::size_t streamCount() const;
  // Frames waiting for the link (a waiting ping answer counts as one).
  std::size_t queuedFrames() const;
  net::any_io_executor executor() const { return ex_; }

  struct Impl;

 private:
  Session(net::any_io_executor ex, std::unique_ptr<LinkIo> link, Side side, Config config);
  friend class MuxStream;
  friend struct StreamState;
  friend struct Ops;

  net::any_io_executor ex_;
  bool closed_ = false;
  std::string closeReason_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace rv::mux
