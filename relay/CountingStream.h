// A TCP stream that adds every read to `in` and every write to `out`: the relay's
// traffic counts are the raw bytes of its main listener, TLS included.
#pragma once
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>

namespace rv {

class CountingStream {
 public:
  using next_layer_type = boost::beast::tcp_stream;
  using executor_type = next_layer_type::executor_type;
  using lowest_layer_type = boost::asio::ip::tcp::socket;  // for ssl::stream

  // Made straight from the socket: moving a TCP stream in would make its state anew, so a
  // connection made this way holds one state from the start.
  CountingStream(boost::asio::ip::tcp::socket s, std::atomic<std::int64_t>& in, std::atomic<std::int64_t>& out)
      : s_(std::move(s)), in_(&in), out_(&out) {}
  CountingStream(CountingStream&&) = default;
  CountingStream& operator=(CountingStream&&) = default;

  executor_type get_executor() { return s_.get_executor(); }
  next_layer_type& next_layer() { return s_; }
  const next_layer_type& next_layer() const { return s_; }
  lowest_layer_type& lowest_layer() { return s_.socket(); }
  const lowest_layer_type& lowest_layer() const { return s_.socket(); }

  // From now on reads and writes go to the socket itself, past the TCP stream's time-outs:
  // a long-lived connection that bounds its waits its own way (a listener's WebSocket)
  // then holds a small pending operation instead of a timed one.
  void withoutTimeouts() { direct_ = true; }

  // Sends what the socket takes at once of `bufs`, without waiting, and returns how many
  // bytes that was (0 when it has no room). Only once the stream goes past its time-outs
  // (`withoutTimeouts`); before that it sends nothing and the caller writes the usual way.
  template <std::size_t N>
  std::size_t trySend(const std::array<boost::asio::const_buffer, N>& bufs, boost::system::error_code& ec) {
    if (!direct_ || !s_.socket().is_open()) return 0;
    std::array<iovec, N> iov;
    for (std::size_t i = 0; i < N; ++i) iov[i] = {const_cast<void*>(bufs[i].data()), bufs[i].size()};
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = N;
    ssize_t n = ::sendmsg(s_.socket().native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        ec = boost::system::error_code(errno, boost::system::system_category());
      return 0;
    }
    out_->fetch_add(std::int64_t(n), std::memory_order_relaxed);
    return std::size_t(n);
  }

  template <class MutableBufferSequence, class ReadHandler>
  auto async_read_some(const MutableBufferSequence& b, ReadHandler&& handler) {
    return boost::asio::async_initiate<ReadHandler, void(boost::system::error_code, std::size_t)>(
        [this](auto h, const MutableBufferSequence& b) {
          // The count runs where the caller's handler runs (its task's io context).
          auto ex = boost::asio::get_associated_executor(h, s_.get_executor());
          auto done = boost::asio::bind_executor(ex, [h = std::move(h), c = in_](boost::system::error_code ec,
                                                                                 std::size_t n) mutable {
            c->fetch_add(std::int64_t(n), std::memory_order_relaxed);
            std::move(h)(ec, n);
          });
          if (direct_) s_.socket().async_read_some(b, std::move(done));
          else s_.async_read_some(b, std::move(done));
        },
        handler, b);
  }

  template <class ConstBufferSequence, class WriteHandler>
  auto async_write_some(const ConstBufferSequence& b, WriteHandler&& handler) {
    return boost::asio::async_initiate<WriteHandler, void(boost::system::error_code, std::size_t)>(
        [this](auto h, const ConstBufferSequence& b) {
          // The count runs where the caller's handler runs (its task's io context).
          auto ex = boost::asio::get_associated_executor(h, s_.get_executor());
          auto done = boost::asio::bind_executor(ex, [h = std::move(h), c = out_](boost::system::error_code ec,
                                                                                  std::size_t n) mutable {
            c->fetch_add(std::int64_t(n), std::memory_order_relaxed);
            std::move(h)(ec, n);
          });
          if (direct_) s_.socket().async_write_some(b, std::move(done));
          else s_.async_write_some(b, std::move(done));
        },
        handler, b);
  }

 private:
  next_layer_type s_;
  std::atomic<std::int64_t>* in_;
  std::atomic<std::int64_t>* out_;
  bool direct_ = false;
};

}  // namespace rv
