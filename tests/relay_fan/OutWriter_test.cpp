// The writer side of an out: `must` waits for room and gives up by closing, a forward's
// `send` returns once its message is written, and the writer sends each message as one
// WebSocket frame, over Beast's WebSocket and over the relay's own (whose reading is here too).
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include <boost/beast/http.hpp>

#include <atomic>
#include <functional>
#include <vector>

#include "ListenerStream.h"
#include "OutWriter.h"

using namespace rv;
using namespace std::chrono_literals;
namespace net = boost::asio;
namespace websocket = boost::beast::websocket;
using net::ip::tcp;
using relay::WsMsg;

namespace {

WsMsg bin(std::size_t n) { return relay::wsMsg(WsMsg::Binary, std::string(n, 'x')); }

// Runs `body` on the io context until it ends (10 s at most).
struct Loop {
  net::io_context io;
  template <class F>
  void run(F body) {
    bool done = false;
    net::co_spawn(io, std::move(body), [&](std::exception_ptr e) {
      done = true;
      if (e) ADD_FAILURE() << "exception";
    });
    io.run_for(10s);
    EXPECT_TRUE(done);
  }
};

// The writer's part played by hand: takes one message when woken.
net::awaitable<void> takeOne(std::shared_ptr<relay::Out> o) {
  net::steady_timer t(co_await net::this_coro::executor, 1ms);
  co_await t.async_wait(net::use_awaitable);
  if (auto m = o->next()) o->written(m->size());
}

TEST(OutWriter, MustQueuesPastByteLimitsAndWaitsForRoom) {
  Loop l;
  int closes = 0;
  OutWriter w(l.io.get_executor(), [&] { closes++; });
  l.run([&]() -> net::awaitable<void> {
    EXPECT_TRUE(w.out->offer(bin(relay::kLimitKey), relay::kLimitKey));
    EXPECT_TRUE(co_await w.must(bin(10)));  // the relay's own message is never dropped for bytes
    while (w.out->count() < relay::kOutMaxMessages) EXPECT_TRUE(co_await w.must(bin(0)));
    // Full: the next waits until the writer takes one.
    net::co_spawn(co_await net::this_coro::executor, takeOne(w.out), net::detached);
    EXPECT_TRUE(co_await w.must(bin(10), 5s));
    EXPECT_EQ(w.out->count(), relay::kOutMaxMessages);
  });
  EXPECT_EQ(closes, 0);
}

TEST(OutWriter, MustClosesTheOutWhenNoRoomComes) {
  Loop l;
  int closes = 0;
  OutWriter w(l.io.get_executor(), [&] { closes++; });
  l.run([&]() -> net::awaitable<void> {
    for (std::size_t i = 0; i < relay::kOutMaxMessages; i++) EXPECT_TRUE(w.out->offer(bin(0), relay::kLimitSmall));
    EXPECT_FALSE(co_await w.must(bin(10), 20ms));
    EXPECT_TRUE(w.out->closed());
    EXPECT_FALSE(co_await w.must(bin(10)));  // closed: at once
  });
  EXPECT_EQ(closes, 1);
}

TEST(OutWriter, SendReturnsOnceItsMessageIsWritten) {
  struct Case {
    const char* name;
    bool closeFirst;
    bool sent;
  } cases[] = {{"written", false, true}, {"closed before the write", true, false}};
  for (auto& c : cases) {
    Loop l;
    OutWriter w(l.io.get_executor(), {});
    l.run([&]() -> net::awaitable<void> {
      EXPECT_TRUE(w.out->offer(bin(5), relay::kLimitSmall));  // one before it
      auto ex = co_await net::this_coro::executor;
      net::co_spawn(ex, [&]() -> net::awaitable<void> {
        co_await takeOne(w.out);
        EXPECT_EQ(w.out->count(), 1u) << c.name;  // the first left; the sender still waits
        if (c.closeFirst) w.out->close();
        else co_await takeOne(w.out);
      }, net::detached);
      EXPECT_EQ(co_await w.send(bin(7)), c.sent) << c.name;
    });
  }
}

TEST(OutWriter, CloseSoonLetsTheQueueLeaveFirst) {
  Loop l;
  OutWriter w(l.io.get_executor(), {});
  l.run([&]() -> net::awaitable<void> {
    EXPECT_TRUE(w.out->offer(bin(5), relay::kLimitSmall));
    net::co_spawn(co_await net::this_coro::executor, [&]() -> net::awaitable<void> {
      co_await takeOne(w.out);
      EXPECT_FALSE(w.out->closed());
    }, net::detached);
    co_await w.closeSoon();
    EXPECT_TRUE(w.out->closed());
    EXPECT_EQ(w.out->totalWritten(), 5u);
  });
}

// A task sharing the out waits for another's state through it: wakes and changes of the
// out that leave the condition false do not end the wait, the wake that makes it true
// does, and a condition already true returns at once (a wake before the wait is not lost).
TEST(OutWriter, UntilReturnsOnceItsConditionHolds) {
  Loop l;
  OutWriter w(l.io.get_executor(), {});
  l.run([&]() -> net::awaitable<void> {
    int step = 0;
    bool ended = false;
    auto ex = co_await net::this_coro::executor;
    net::co_spawn(ex, [&]() -> net::awaitable<void> {
      step = 1;
      w.wake();
      co_await net::post(ex, net::use_awaitable);
      step = 2;
      EXPECT_TRUE(w.out->offer(bin(1), relay::kLimitSmall));
      co_await net::post(ex, net::use_awaitable);
      step = 3;
      ended = true;
      w.wake();
    }, net::detached);
    co_await w.until([&] { return ended; });
    EXPECT_EQ(step, 3);
    co_await w.until([&] { return ended; });
  });
}

// The frame headers a raw reader sees after the handshake.
struct Frame {
  bool fin;
  int opcode;
  std::uint64_t length;
};

net::awaitable<Frame> readFrame(tcp::socket& s) {
  std::uint8_t h[2];
  co_await net::async_read(s, net::buffer(h), net::use_awaitable);
  Frame f{(h[0] & 0x80) != 0, h[0] & 0x0f, std::uint64_t(h[1] & 0x7f)};
  if (f.length == 126) {
    std::uint8_t e[2];
    co_await net::async_read(s, net::buffer(e), net::use_awaitable);
    f.length = (std::uint64_t(e[0]) << 8) | e[1];
  } else if (f.length == 127) {
    std::uint8_t e[8];
    co_await net::async_read(s, net::buffer(e), net::use_awaitable);
    f.length = 0;
    for (auto b : e) f.length = (f.length << 8) | b;
  }
  std::vector<char> body(f.length);
  co_await net::async_read(s, net::buffer(body), net::use_awaitable);
  co_return f;
}

// Offers messages from a sound block to a key picture (and a pong) and reads their frames.
template <class Server>
net::awaitable<void> expectOneFrameEach(net::any_io_executor ex, std::shared_ptr<Server> server, tcp::socket& client,
                                        bool pong) {
  OutWriter w(ex, [server] { server->next_layer().close(); });
  w.start(server, 15s);
  std::size_t sizes[] = {100, 4096 + 1, 200 * 1024, 1 << 20};
  for (auto n : sizes) EXPECT_TRUE(w.out->offer(bin(n), relay::kLimitReplay));
  if (pong) {
    EXPECT_TRUE(w.out->pushOwn(pongMsg("p")));
  }
  for (auto n : sizes) {
    Frame f = co_await readFrame(client);
    EXPECT_TRUE(f.fin) << n;
    EXPECT_EQ(f.opcode, 2) << n;
    EXPECT_EQ(f.length, n);
  }
  if (pong) {
    Frame f = co_await readFrame(client);
    EXPECT_EQ(f.opcode, 10);
    EXPECT_EQ(f.length, 1u);
  }
  w.out->close();
  co_await w.finished();
}

TEST(OutWriter, EachMessageLeavesAsOneFrame) {
  Loop l;
  l.run([&]() -> net::awaitable<void> {
    auto ex = co_await net::this_coro::executor;
    tcp::acceptor acc(ex, tcp::endpoint(net::ip::address_v4::loopback(), 0));
    websocket::stream<tcp::socket> client(ex);
    co_await client.next_layer().async_connect(acc.local_endpoint(), net::use_awaitable);
    auto server = std::make_shared<websocket::stream<boost::beast::tcp_stream>>(co_await acc.async_accept(net::use_awaitable));
    net::co_spawn(ex, server->async_accept(net::use_awaitable), net::detached);
    co_await client.async_handshake("relay", "/", net::use_awaitable);
    co_await expectOneFrameEach(ex, server, client.next_layer(), false);

    // The relay's own WebSocket, as a listener's connection has it after the upgrade.
    tcp::socket raw(ex);
    co_await raw.async_connect(acc.local_endpoint(), net::use_awaitable);
    using Small = SmallWebSocket<boost::beast::tcp_stream>;
    auto small = std::make_shared<Small>(boost::beast::tcp_stream(co_await acc.async_accept(net::use_awaitable)),
                                         Small::Role::Server, 61000);
    co_await expectOneFrameEach(ex, small, raw, true);
  });
}

// A raw frame as a client reads it.
struct RawFrame {
  int first = 0;  // FIN and opcode
  std::string payload;
  std::int64_t bytes = 0;  // on the wire
};
net::awaitable<RawFrame> readRawFrame(tcp::socket& s) {
  RawFrame f;
  std::uint8_t h[2];
  co_await net::async_read(s, net::buffer(h), net::use_awaitable);
  f.first = h[0];
  std::uint64_t len = h[1] & 0x7f;
  std::size_t extra = len == 126 ? 2 : len == 127 ? 8 : 0;
  std::uint8_t e[8];
  if (extra) {
    co_await net::async_read(s, net::buffer(e, extra), net::use_awaitable);
    len = 0;
    for (std::size_t i = 0; i < extra; ++i) len = (len << 8) | e[i];
  }
  f.payload.assign(len, '\0');
  co_await net::async_read(s, net::buffer(f.payload), net::use_awaitable);
  f.bytes = std::int64_t(2 + extra + len);
  co_return f;
}

std::string pattern(std::size_t n) {
  std::string b(n, '\0');
  for (std::size_t i = 0; i < n; ++i) b[i] = char((i * 7 + n) % 251);
  return b;
}

// A listener's connection whose socket takes only part of a message at once: the rest
// follows as the peer reads, every byte in its place, and the connection's count of bytes
// written is the frames' bytes. The same for a message offered while the writer is idle
// (it leaves at once as far as it can), and its end: the close frame follows it whole.
TEST(OutWriter, AMessageTheSocketTakesInPartsArrivesWhole) {
  Loop l;
  l.run([&]() -> net::awaitable<void> {
    auto ex = co_await net::this_coro::executor;
    tcp::acceptor acc(ex, tcp::endpoint(net::ip::address_v4::loopback(), 0));
    tcp::socket client(ex);
    client.open(tcp::v4());
    client.set_option(net::socket_base::receive_buffer_size(4096));
    co_await client.async_connect(acc.local_endpoint(), net::use_awaitable);
    tcp::socket accepted = co_await acc.async_accept(net::use_awaitable);
    accepted.set_option(net::socket_base::send_buffer_size(4096));
    std::atomic<std::int64_t> in{0}, out{0};
    auto stream = std::make_unique<CountingStream>(std::move(accepted), in, out);
    stream->withoutTimeouts();
    using Listener = SmallWebSocket<ListenerStream>;
    auto ws = std::make_shared<Listener>(ListenerStream(std::move(stream)), Listener::Role::Server, 61000);
    OutWriter w(ex, [ws] { ws->next_layer().tcp().close(); });
    w.start(ws, 15s);
    std::int64_t frameBytes = 0;
    // Queued before the writer runs: the writer sends them.
    std::vector<std::string> sent;
    for (std::size_t n : {std::size_t(100), std::size_t(70000), std::size_t(3), std::size_t(1) << 20}) {
      sent.push_back(pattern(n));
      EXPECT_TRUE(w.out->offer(relay::wsMsg(WsMsg::Binary, sent.back()), relay::kLimitReplay));
    }
    for (auto& want : sent) {
      RawFrame f = co_await readRawFrame(client);
      EXPECT_EQ(f.first, 0x82);
      EXPECT_TRUE(f.payload == want) << "message of " << want.size() << " bytes changed on the way";
      frameBytes += f.bytes;
    }
    co_await w.until([&] { return w.out->queued() == 0; });
    EXPECT_EQ(out.load(), frameBytes);

    // The writer is idle: a small message leaves within the offer, a big one in part.
    std::int64_t before = out.load();
    EXPECT_TRUE(w.out->offer(relay::wsMsg(WsMsg::Binary, pattern(10)), relay::kLimitReplay));
    EXPECT_EQ(out.load() - before, 12);
    EXPECT_EQ(w.out->queued(), 0u);
    RawFrame small = co_await readRawFrame(client);
    EXPECT_TRUE(small.payload == pattern(10));
    std::string big = pattern(1 << 20);
    EXPECT_TRUE(w.out->offer(relay::wsMsg(WsMsg::Binary, big), relay::kLimitReplay));
    EXPECT_GT(w.out->queued(), 0u);
    EXPECT_TRUE(w.out->offer(relay::wsMsg(WsMsg::Binary, pattern(5)), relay::kLimitReplay));
    // The end comes while the big one is on its way: what waits behind it is dropped.
    EXPECT_TRUE(w.out->finish(relay::wsMsg(static_cast<WsMsg::Kind>(relay::WsClose), std::string("\x03\xe8", 2))));
    RawFrame f = co_await readRawFrame(client);
    EXPECT_EQ(f.first, 0x82);
    EXPECT_TRUE(f.payload == big) << "the message sent in part changed on the way";
    RawFrame bye = co_await readRawFrame(client);
    EXPECT_EQ(bye.first, 0x88);
    EXPECT_EQ(bye.payload.size(), 2u);
    co_await w.finished();
  });
}

// A Beast client (masking, as a browser does) connected to the relay's own WebSocket as
// its server, with the handshake's answer written by hand.
using SmallServer = SmallWebSocket<tcp::socket>;
net::awaitable<std::shared_ptr<SmallServer>> connectSmall(tcp::acceptor& acc, websocket::stream<tcp::socket>& client,
                                                          std::size_t messageMax) {
  co_await client.next_layer().async_connect(acc.local_endpoint(), net::use_awaitable);
  auto raw = std::make_shared<tcp::socket>(co_await acc.async_accept(net::use_awaitable));
  net::co_spawn(acc.get_executor(), [raw]() -> net::awaitable<void> {
    boost::beast::flat_buffer b;
    boost::beast::http::request<boost::beast::http::empty_body> req;
    co_await boost::beast::http::async_read(*raw, b, req, net::use_awaitable);
    std::string res = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Accept: " + relay::wsAccept(std::string(req[boost::beast::http::field::sec_websocket_key])) +
                      "\r\n\r\n";
    co_await net::async_write(*raw, net::buffer(res), net::use_awaitable);
  }, net::detached);
  co_await client.async_handshake("relay", "/", net::use_awaitable);
  co_return std::make_shared<SmallServer>(std::move(*raw), SmallServer::Role::Server, messageMax);
}

// The relay's own WebSocket reading what a browser-like client sends: messages split into
// fragments and over many reads, a ping between them, and a message over the limit ending
// the connection.
TEST(SmallWebSocket, ReadsAClientsMessagesAndPings) {
  Loop l;
  l.run([&]() -> net::awaitable<void> {
    auto ex = co_await net::this_coro::executor;
    tcp::acceptor acc(ex, tcp::endpoint(net::ip::address_v4::loopback(), 0));
    websocket::stream<tcp::socket> client(ex);
    auto sp = co_await connectSmall(acc, client, 61000);
    auto& server = *sp;

    std::string big(60000, 'b');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = char(i % 251);
    client.auto_fragment(true);
    client.write_buffer_bytes(1000);  // a masking client sends long messages in pieces
    client.text(true);
    co_await client.async_write(net::buffer(std::string("hello")), net::use_awaitable);
    co_await client.async_ping("are you there", net::use_awaitable);
    client.binary(true);
    co_await client.async_write(net::buffer(big), net::use_awaitable);
    co_await client.async_write(net::buffer(std::string(61001, 'x')), net::use_awaitable);

    using Got = SmallServer::Got;
    std::string msg;
    bool text = false;
    boost::system::error_code ec;
    EXPECT_EQ(co_await server.read(msg, text, ec), Got::Message);
    EXPECT_FALSE(ec);
    EXPECT_TRUE(text);
    EXPECT_EQ(msg, "hello");
    EXPECT_EQ(co_await server.read(msg, text, ec), Got::Ping);
    EXPECT_EQ(msg, "are you there");
    EXPECT_EQ(co_await server.read(msg, text, ec), Got::Message);
    EXPECT_FALSE(ec);
    EXPECT_FALSE(text);
    EXPECT_TRUE(msg == big);
    co_await server.read(msg, text, ec);
    EXPECT_EQ(ec, websocket::error::message_too_big);
  });
}

// How the relay's own WebSocket ends as a listener's: the peer's close is answered with its
// own status code (or none), a protocol fault with 1002 and an oversized message with 1009,
// each close frame written before the connection closes.
TEST(SmallWebSocket, AnswersClosesAndFaultsWithACloseFrame) {
  const std::size_t max = 1000;
  struct Case {
    const char* name;
    std::function<net::awaitable<void>(websocket::stream<tcp::socket>&)> act;
    std::uint16_t code;  // what the client reads in the relay's close frame
  } cases[] = {
      {"the peer's close with a code",
       [](auto& c) -> net::awaitable<void> { co_await c.async_close(websocket::close_reason(4001), net::use_awaitable); },
       4001},
      {"the peer's close without a code",
       [](auto& c) -> net::awaitable<void> { co_await c.async_close(websocket::close_reason(), net::use_awaitable); },
       websocket::close_code::none},
      {"an unmasked frame from a client",
       [](auto& c) -> net::awaitable<void> {
         static const char frame[] = {char(0x81), 0x01, 'x'};
         co_await net::async_write(c.next_layer(), net::buffer(frame), net::use_awaitable);
       },
       websocket::close_code::protocol_error},
      {"a message over the limit",
       [](auto& c) -> net::awaitable<void> {
         co_await c.async_write(net::buffer(std::string(max + 1, 'x')), net::use_awaitable);
       },
       websocket::close_code::too_big},
  };
  for (auto& c : cases) {
    Loop l;
    l.run([&]() -> net::awaitable<void> {
      auto ex = co_await net::this_coro::executor;
      tcp::acceptor acc(ex, tcp::endpoint(net::ip::address_v4::loopback(), 0));
      websocket::stream<tcp::socket> client(ex);
      auto server = co_await connectSmall(acc, client, max);
      // The listener's side: a writer on its out, a reader until the end, `endOut`, and
      // the connection's end once the writer has ended.
      auto w = std::make_shared<OutWriter>(ex, [server] {
        boost::system::error_code e;
        server->next_layer().close(e);
      });
      w->start(server, 5s);
      Done ended(ex);
      net::co_spawn(ex, [server, w, &ended]() -> net::awaitable<void> {
        for (;;) {
          std::string msg;
          bool text = false;
          boost::system::error_code ec;
          co_await server->read(msg, text, ec);
          if (ec) break;
        }
        endOut(*w->out, *server);
        co_await w->finished();
        co_await lingerOut(*w->out, *server);
        ended.set();
      }, net::detached);

      co_await c.act(client);
      if (client.is_open()) {
        // The relay's close frame arrives as the end of the client's read.
        boost::beast::flat_buffer b;
        boost::system::error_code ec;
        co_await client.async_read(b, net::redirect_error(net::use_awaitable, ec));
        EXPECT_EQ(ec, websocket::error::closed) << c.name;
      }
      EXPECT_EQ(client.reason().code, c.code) << c.name;
      co_await ended.wait();
      EXPECT_FALSE(server->next_layer().is_open()) << c.name;
    });
  }
}

}  // namespace
