// Drives a whole multiplexer session with arbitrary bytes from its peer over an in-memory
// link: frames in, answers out, streams accepted, read and written. The first byte picks
// the side, whether streams are accepted, and whether the peer reads our answers at all.
// Whatever comes in, what the session queues for the link stays bounded.
#include <utility>

#include <boost/asio.hpp>

#include <cstddef>
#include <cstdint>
#include <span>

#include "Mux.h"

namespace net = boost::asio;
using namespace rv::mux;

namespace {

class MemoryLink final : public LinkIo {
 public:
  MemoryLink(net::any_io_executor ex, std::span<const std::uint8_t> in, bool peerReads)
      : in_(in), peerReads_(peerReads), stall_(ex) {
    stall_.expires_at(net::steady_timer::time_point::max());
  }
  net::awaitable<std::size_t> readSome(net::mutable_buffer b, error_code& ec) override {
    if (in_.empty() || closed_) {
      // The peer says no more and keeps the link open.
      co_await stall_.async_wait(net::redirect_error(net::use_awaitable, ec));
      ec = net::error::eof;
      co_return 0;
    }
    std::size_t n = std::min({b.size(), in_.size(), std::size_t(in_[0]) * 37 + 1});
    std::memcpy(b.data(), in_.data(), n);
    in_ = in_.subspan(n);
    co_return n;
  }
  net::awaitable<void> writeAll(const std::vector<net::const_buffer>& bufs, error_code& ec) override {
    if (!peerReads_ || closed_) {
      co_await stall_.async_wait(net::redirect_error(net::use_awaitable, ec));
      ec = net::error::broken_pipe;
      co_return;
    }
    written += net::buffer_size(bufs);
  }
  void close() override {
    closed_ = true;
    stall_.cancel();
  }
  std::size_t written = 0;

 private:
  std::span<const std::uint8_t> in_;
  bool peerReads_;
  bool closed_ = false;
  net::steady_timer stall_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::uint8_t mode = data[0];
  net::io_context io;
  Config c;
  c.keepAlive = false;
  c.acceptStreams = mode & 2;
  c.acceptBacklog = 8;
  c.log = [](const std::string&) {};
  auto side = (mode & 1) ? Session::Side::Server : Session::Side::Client;
  auto s = Session::start(io.get_executor(),
                          std::make_unique<MemoryLink>(io.get_executor(), std::span(data + 1, size - 1), mode & 4),
                          side, c);
  // Accepted streams are read and answered, so window updates and data go both ways.
  net::co_spawn(io, [s]() -> net::awaitable<void> {
    for (;;) {
      auto st = co_await s->accept();
      if (!st) co_return;
      auto sp = std::make_shared<MuxStream>(std::move(*st));
      net::co_spawn(s->executor(), [sp]() -> net::awaitable<void> {
        char buf[4096];
        for (;;) {
          error_code ec;
          std::size_t n = co_await sp->async_read_some(net::buffer(buf), net::redirect_error(net::use_awaitable, ec));
          if (ec) co_return;
          co_await net::async_write(*sp, net::buffer(buf, n), net::redirect_error(net::use_awaitable, ec));
          if (ec) co_return;
        }
      }, net::detached);
    }
  }, net::detached);
  if (mode & 8) {
    // Our own streams too, so the peer's window updates, resets and acks find them.
    for (int i = 0; i < 3; ++i) {
      auto st = std::make_shared<MuxStream>(s->open());
      net::co_spawn(io, [st]() -> net::awaitable<void> {
        static const char hello[] = "GET / HTTP/1.1\r\nHost: studio\r\n\r\n";
        error_code ec;
        co_await net::async_write(*st, net::buffer(hello), net::redirect_error(net::use_awaitable, ec));
        char buf[4096];
        while (!ec) co_await st->async_read_some(net::buffer(buf), net::redirect_error(net::use_awaitable, ec));
      }, net::detached);
    }
  }
  // Ping answers and resets of refused streams must not pile up: with streams refused,
  // only our own three streams add frames. Accepted streams add their acks and echoes.
  std::size_t bound = 4096 + 64 + 3 * 80;
  if (c.acceptStreams) bound += 2 * (size / 12);
  for (int round = 0; round < 100000 && io.poll() > 0; ++round)
    if (s->queuedFrames() > bound) __builtin_trap();
  s->close();
  io.restart();
  io.poll();
  return 0;
}
