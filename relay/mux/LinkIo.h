// The connection under a multiplexer session: plain TCP or TLS, on either side. The
// session owns it, so no read or write can outlive the socket.
#pragma once
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>

#include <cstring>
#include <string>
#include <vector>

namespace rv::mux {

namespace net = boost::asio;
using boost::system::error_code;

class LinkIo {
 public:
  virtual ~LinkIo() = default;
  virtual net::awaitable<std::size_t> readSome(net::mutable_buffer b, error_code& ec) = 0;
  virtual net::awaitable<void> writeAll(const std::vector<net::const_buffer>& bufs, error_code& ec) = 0;
  virtual void close() = 0;
};

// Wraps a stream; `already` holds bytes an HTTP reader read past the upgrade answer,
// handed out before anything is read from the stream.
template <class Stream>
class LinkIoOf final : public LinkIo {
 public:
  LinkIoOf(Stream s, std::string already) : s_(std::move(s)), already_(std::move(already)) {}

  net::awaitable<std::size_t> readSome(net::mutable_buffer b, error_code& ec) override {
    if (!already_.empty()) {
      std::size_t n = std::min(b.size(), already_.size());
      std::memcpy(b.data(), already_.data(), n);
      already_.erase(0, n);
      co_return n;
    }
    co_return co_await s_.async_read_some(b, net::redirect_error(net::use_awaitable, ec));
  }

  net::awaitable<void> writeAll(const std::vector<net::const_buffer>& bufs, error_code& ec) override {
    co_await net::async_write(s_, bufs, net::redirect_error(net::use_awaitable, ec));
  }

  void close() override {
    auto& lowest = boost::beast::get_lowest_layer(s_);
    error_code ignored;
    if constexpr (requires { lowest.close(ignored); })
      lowest.close(ignored);
    else
      lowest.close();
  }

  Stream& stream() { return s_; }

 private:
  Stream s_;
  std::string already_;
};

}  // namespace rv::mux
