// The multiplexer over a real loopback TCP connection: data both ways beyond the stream
// window, half close, reset, backlog, keep-alive, open time-out, bad frames, and Beast
// HTTP over a stream.
#include <gtest/gtest.h>

#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "Mux.h"
#include "MuxFrame.h"

using namespace rv::mux;
using namespace std::chrono_literals;
namespace http = boost::beast::http;
using boost::asio::ip::tcp;
using net::use_awaitable;
using net::redirect_error;

namespace {

using Link = LinkIoOf<tcp::socket>;

Config testConfig(std::vector<std::string>* logs) {
  Config c;
  c.keepAlive = false;
  c.log = [logs](const std::string& l) { logs->push_back(l); };
  return c;
}

// Two sockets joined over loopback.
std::pair<tcp::socket, tcp::socket> socketPair(net::io_context& io) {
  tcp::acceptor acc(io, tcp::endpoint(net::ip::address_v4::loopback(), 0));
  tcp::socket a(io), b(io);
  a.connect(acc.local_endpoint());
  acc.accept(b);
  return {std::move(a), std::move(b)};
}

struct Fixture : ::testing::Test {
  net::io_context io;
  std::vector<std::string> clientLogs, serverLogs;
  std::shared_ptr<Session> client, server;

  void start(Config cc, Config sc) {
    auto [a, b] = socketPair(io);
    client = Session::start(io.get_executor(), std::make_unique<Link>(std::move(a), ""), Session::Side::Client, cc);
    server = Session::start(io.get_executor(), std::make_unique<Link>(std::move(b), ""), Session::Side::Server, sc);
  }
  void start() { start(testConfig(&clientLogs), testConfig(&serverLogs)); }

  // Runs the test body; afterwards every session closes and every task must end by
  // itself (io.run returns), or the guard fails the test.
  void run(std::function<net::awaitable<void>()> body) {
    bool done = false;
    net::steady_timer guard(io, 20s);
    guard.async_wait([&](boost::system::error_code ec) {
      if (ec) return;
      ADD_FAILURE() << "test did not finish";
      io.stop();
    });
    net::co_spawn(io, body(), [&](std::exception_ptr e) {
      done = true;
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& x) {
          ADD_FAILURE() << "exception: " << x.what();
        }
      }
      if (client) client->close();
      if (server) server->close();
      guard.cancel();
    });
    io.run();
    EXPECT_TRUE(done);
  }
};

net::awaitable<std::string> readAll(MuxStream& s, boost::system::error_code& last) {
  std::string out;
  char buf[70000];
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await s.async_read_some(net::buffer(buf), redirect_error(use_awaitable, ec));
    out.append(buf, n);
    if (ec) {
      last = ec;
      co_return out;
    }
  }
}

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = char((i * 131 + i / 7) & 0xff);
  return s;
}

}  // namespace

TEST_F(Fixture, EchoesMoreThanTheWindowBothWays) {
  start();
  const std::string payload = pattern(5 * 1024 * 1024 + 123);
  run([&]() -> net::awaitable<void> {
    // The server echoes every stream it accepts.
    net::co_spawn(io, [&]() -> net::awaitable<void> {
      auto st = co_await server->accept();
      EXPECT_TRUE(st.has_value());
      std::vector<char> buf(100000);
      for (;;) {
        boost::system::error_code ec;
        std::size_t n = co_await st->async_read_some(net::buffer(buf), redirect_error(use_awaitable, ec));
        if (n) co_await net::async_write(*st, net::buffer(buf.data(), n), use_awaitable);
        if (ec) break;
      }
      st->close();
    }, net::detached);

    MuxStream s = client->open();
    EXPECT_EQ(s.id(), 1u);
    auto* sp = &s;
    net::co_spawn(io, [sp, &payload]() -> net::awaitable<void> {
      co_await net::async_write(*sp, net::buffer(payload), use_awaitable);
      sp->close();
    }, net::detached);
    boost::system::error_code last;
    std::string echoed = co_await readAll(s, last);
    EXPECT_EQ(last, net::error::eof);
    EXPECT_TRUE(echoed == payload) << echoed.size();
  });
}

TEST_F(Fixture, HalfCloseEndsOneDirectionOnly) {
  start();
  run([&]() -> net::awaitable<void> {
    net::co_spawn(io, [&]() -> net::awaitable<void> {
      auto st = co_await server->accept();
      boost::system::error_code last;
      std::string req = co_await readAll(*st, last);
      EXPECT_EQ(req, "request");
      EXPECT_EQ(last, net::error::eof);
      co_await net::async_write(*st, net::buffer(std::string("answer to ") + req), use_awaitable);
      st->close();
    }, net::detached);
    MuxStream s = client->open();
    co_await net::async_write(s, net::buffer(std::string("request")), use_awaitable);
    s.close();
    boost::system::error_code last;
    EXPECT_EQ(co_await readAll(s, last), "answer to request");
    EXPECT_EQ(last, net::error::eof);
  });
}

TEST_F(Fixture, ResetReachesThePeer) {
  start();
  run([&]() -> net::awaitable<void> {
    MuxStream s = client->open();
    co_await net::async_write(s, net::buffer(std::string("x")), use_awaitable);
    auto st = co_await server->accept();
    s.reset();
    boost::system::error_code last;
    co_await readAll(*st, last);
    EXPECT_EQ(last, net::error::connection_reset);
    boost::system::error_code wec;
    co_await net::async_write(s, net::buffer(std::string("y")), redirect_error(use_awaitable, wec));
    EXPECT_TRUE(wec);
  });
}

TEST_F(Fixture, StreamsBeyondTheBacklogAreReset) {
  Config sc = testConfig(&serverLogs);
  sc.acceptBacklog = 2;
  start(testConfig(&clientLogs), sc);
  run([&]() -> net::awaitable<void> {
    MuxStream a = client->open(), b = client->open(), c = client->open();
    boost::system::error_code last;
    co_await readAll(c, last);  // nothing accepts: the third is reset at once
    EXPECT_EQ(last, net::error::connection_reset);
    EXPECT_FALSE(serverLogs.empty());
    if (serverLogs.empty()) co_return;
    EXPECT_NE(serverLogs[0].find("[WARN] yamux: backlog exceeded"), std::string::npos);
    auto first = co_await server->accept();
    EXPECT_EQ(first->id(), a.id());
  });
}

TEST_F(Fixture, WriterWaitsForTheReadersWindow) {
  start();
  run([&]() -> net::awaitable<void> {
    MuxStream s = client->open();
    auto st = co_await server->accept();
    std::size_t written = 0;
    auto* sp = &s;
    const std::string chunk(64 * 1024, 'w');
    bool writing = true;
    net::co_spawn(io, [&, sp]() -> net::awaitable<void> {
      for (int i = 0; i < 48; ++i) {  // 3 MiB
        boost::system::error_code ec;
        written += co_await net::async_write(*sp, net::buffer(chunk), redirect_error(use_awaitable, ec));
        if (ec) break;
      }
      writing = false;
    }, net::detached);
    net::steady_timer t(io, 300ms);
    co_await t.async_wait(use_awaitable);
    // Nobody reads, so the writer is held at the 1 MiB window.
    EXPECT_LE(written, std::size_t(1 << 20));
    EXPECT_GE(written, std::size_t(256 * 1024));
    EXPECT_TRUE(writing);
    std::vector<char> buf(1 << 20);
    std::size_t got = 0;
    while (got < 48 * chunk.size()) got += co_await st->async_read_some(net::buffer(buf), use_awaitable);
    EXPECT_EQ(got, 48 * chunk.size());
  });
}

TEST_F(Fixture, BeastHttpRunsOverAStream) {
  start();
  run([&]() -> net::awaitable<void> {
    net::co_spawn(io, [&]() -> net::awaitable<void> {
      auto st = co_await server->accept();
      boost::beast::flat_buffer buf;
      http::request<http::string_body> req;
      co_await http::async_read(*st, buf, req, use_awaitable);
      http::response<http::string_body> res{http::status::ok, 11};
      res.body() = "path " + std::string(req.target());
      res.prepare_payload();
      co_await http::async_write(*st, res, use_awaitable);
    }, net::detached);
    MuxStream s = client->open();
    http::request<http::empty_body> req{http::verb::get, "/index.html?k=1", 11};
    req.set(http::field::host, "studio");
    co_await http::async_write(s, req, use_awaitable);
    boost::beast::flat_buffer buf;
    http::response<http::string_body> res;
    co_await http::async_read(s, buf, res, use_awaitable);
    EXPECT_EQ(res.body(), "path /index.html?k=1");
  });
}

TEST_F(Fixture, ClosingTheSessionEndsItsStreams) {
  start();
  run([&]() -> net::awaitable<void> {
    MuxStream s = client->open();
    auto st = co_await server->accept();
    client->close("gone");
    boost::system::error_code last;
    co_await readAll(*st, last);
    EXPECT_TRUE(last);
    co_await server->waitClosed();
    EXPECT_TRUE(server->isClosed());
    EXPECT_FALSE(client->open().valid());
    EXPECT_FALSE((co_await server->accept()).has_value());
  });
}

// A peer that speaks no multiplexer at all: keep-alive, open time-out and bad frames.
struct DeadPeer : Fixture {
  tcp::socket peer{io};
  void startAgainst(Config cc) {
    auto [a, b] = socketPair(io);
    peer = std::move(b);
    client = Session::start(io.get_executor(), std::make_unique<Link>(std::move(a), ""), Session::Side::Client, cc);
  }
};

TEST_F(DeadPeer, KeepAliveClosesASilentLink) {
  Config c = testConfig(&clientLogs);
  c.keepAlive = true;
  c.keepAliveInterval = 20ms;
  c.writeTimeout = 50ms;
  startAgainst(c);
  run([&]() -> net::awaitable<void> {
    co_await client->waitClosed();
    EXPECT_EQ(client->closeReason(), "keepalive failed");
    EXPECT_FALSE(clientLogs.empty());
    if (clientLogs.empty()) co_return;
    EXPECT_EQ(clientLogs.back(), "[ERR] yamux: keepalive failed: i/o deadline reached");
  });
}

TEST_F(DeadPeer, UnacknowledgedOpenClosesTheLink) {
  Config c = testConfig(&clientLogs);
  c.streamOpenTimeout = 30ms;
  startAgainst(c);
  run([&]() -> net::awaitable<void> {
    MuxStream s = client->open();
    co_await client->waitClosed();
    EXPECT_EQ(client->closeReason(), "stream open timed out");
  });
}

TEST_F(DeadPeer, MalformedFrameEndsTheSessionWithGoAway) {
  startAgainst(testConfig(&clientLogs));
  run([&]() -> net::awaitable<void> {
    std::uint8_t bad[12] = {7, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
    co_await net::async_write(peer, net::buffer(bad), use_awaitable);
    co_await client->waitClosed();
    EXPECT_EQ(client->closeReason(), "protocol error");
  });
}
