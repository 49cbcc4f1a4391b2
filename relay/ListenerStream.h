// A connection of the main listener, plain or TLS, as one stream type: the HTTP code
// above it is compiled once instead of once per kind of connection. Its executor is the
// strand its tasks run on: the connection's own, or its session's home while a request
// of that session is served (setHome).
#pragma once
#include <utility>

#include <boost/asio/ssl/stream.hpp>

#include <memory>

#include "CountingStream.h"

namespace rv {

class ListenerStream {
 public:
  using executor_type = CountingStream::executor_type;
  using Tls = boost::asio::ssl::stream<CountingStream>;

  explicit ListenerStream(CountingStream plain)
      : plain_(std::make_unique<CountingStream>(std::move(plain))), home_(plain_->get_executor()) {}
  explicit ListenerStream(std::unique_ptr<Tls> tls) : tls_(std::move(tls)), home_(tcp().get_executor()) {}
  ListenerStream(ListenerStream&&) = default;
  ListenerStream& operator=(ListenerStream&&) = default;

  executor_type get_executor() { return home_; }
  // Where the connection's tasks run from now on; an empty executor returns it to its own.
  void setHome(executor_type home) { home_ = home ? std::move(home) : tcp().get_executor(); }
  // The TCP stream below any TLS: time-outs and closing act there.
  boost::beast::tcp_stream& tcp() { return tls_ ? tls_->next_layer().next_layer() : plain_->next_layer(); }
  boost::beast::tcp_stream& next_layer() { return tcp(); }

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
  executor_type home_;
};

}  // namespace rv
