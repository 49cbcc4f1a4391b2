// A connection of the main listener, plain or TLS, as one stream type: the HTTP code
// above it is compiled once instead of once per kind of connection. Its executor is the
// io context its socket waits on; moveTo hands the socket to another one (a session's
// home) between requests.
#pragma once
#include <utility>

#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <array>
#include <memory>

#include "CountingStream.h"

namespace rv {

class ListenerStream {
 public:
  using executor_type = CountingStream::executor_type;
  using Tls = boost::asio::ssl::stream<CountingStream>;

  explicit ListenerStream(std::unique_ptr<CountingStream> plain) : plain_(std::move(plain)) {}
  explicit ListenerStream(std::unique_ptr<Tls> tls) : tls_(std::move(tls)) {}
  ListenerStream(ListenerStream&&) = default;
  ListenerStream& operator=(ListenerStream&&) = default;

  executor_type get_executor() { return tcp().get_executor(); }
  // The socket waits on `ex`'s io context from now on; no operation may be pending. The
  // TLS state and bytes already read stay as they are.
  void moveTo(const executor_type& ex) {
    auto& socket = tcp().socket();
    boost::system::error_code ec;
    auto protocol = socket.local_endpoint(ec).protocol();
    int fd = ec ? -1 : socket.release(ec);
    boost::asio::ip::tcp::socket moved(ex);
    if (fd >= 0 && !ec) moved.assign(protocol, fd, ec);
    if (ec && fd >= 0) ::close(fd);
    // A socket that could not move stays closed: the next read on it fails. The stream's
    // time-out timer (and TLS's) stay with the first context: they work across contexts
    // and are rarely armed.
    socket = std::move(moved);
  }
  // The TCP stream below any TLS: time-outs and closing act there.
  boost::beast::tcp_stream& tcp() { return tls_ ? tls_->next_layer().next_layer() : plain_->next_layer(); }
  boost::beast::tcp_stream& next_layer() { return tcp(); }
  // See CountingStream::withoutTimeouts; TLS's own reads and writes go the same way.
  void withoutTimeouts() { (tls_ ? tls_->next_layer() : *plain_).withoutTimeouts(); }

  // See CountingStream::trySend; a TLS connection always writes the usual way.
  template <std::size_t N>
  std::size_t trySend(const std::array<boost::asio::const_buffer, N>& bufs, boost::system::error_code& ec) {
    return tls_ ? 0 : plain_->trySend(bufs, ec);
  }

  template <class MutableBufferSequence, class ReadHandler>
  auto async_read_some(const MutableBufferSequence& b, ReadHandler&& handler) {
    if (tls_) return tls_->async_read_some(b, std::forward<ReadHandler>(handler));
    return plain_->async_read_some(b, std::forward<ReadHandler>(handler));
  }

  template <class ConstBufferSequence, class WriteHandler>
  auto async_write_some(const ConstBufferSequence& b, WriteHandler&& handler) {
    if (tls_) return tls_->async_write_some(b, std::forward<WriteHandler>(handler));
    return plain_->async_write_some(b, std::forward<WriteHandler>(handler));
  }

 private:
  std::unique_ptr<CountingStream> plain_;
  std::unique_ptr<Tls> tls_;
};

}  // namespace rv
