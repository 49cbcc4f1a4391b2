// The multiplexer over a real loopback TCP connection: data both ways beyond the stream
// window, frames sent from blocks, streams reading late, half close, reset, backlog,
// keep-alive, open time-out, bad frames, Beast HTTP and the relay's own WebSocket over a
// stream.
#include <gtest/gtest.h>

#include <utility>

#include <cstring>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "Mux.h"
#include "MuxFrame.h"
#include "SmallWebSocket.h"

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

// Reads the way the relay forwards a body: bytes lent by the stream, then consumed.
net::awaitable<std::string> readAllLent(MuxStream& s, boost::system::error_code& last) {
  std::string out;
  for (;;) {
    boost::system::error_code ec;
    std::size_t n = co_await s.async_wait_data(redirect_error(use_awaitable, ec));
    if (n == 0 && ec) {
      last = ec;
      co_return out;
    }
    for (auto b : s.data(n)) out.append(static_cast<const char*>(b.data()), b.size());
    s.consume(n);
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

// Sends `data` the way the agent sends an app's bytes: frames filled in blocks taken from
// the stream, in sizes taken in turn from `sizes`, then FIN.
net::awaitable<void> sendByBlocks(MuxStream& s, const std::string& data, std::vector<std::size_t> sizes) {
  std::size_t off = 0;
  for (std::size_t i = 0; off < data.size(); ++i) {
    boost::system::error_code ec;
    std::size_t room = co_await s.async_wait_send_room(redirect_error(use_awaitable, ec));
    if (ec) break;
    std::size_t n = std::min({room, sizes[i % sizes.size()], data.size() - off, kMaxDataFrame});
    Block b = s.takeBlock();
    std::memcpy(b.get(), data.data() + off, n);
    EXPECT_TRUE(s.sendBlock(std::move(b), n));
    off += n;
  }
  s.close();
}

// Streams that read late keep their bytes while another stream reads on: pieces large
// and small, kept inside the link's read blocks or copied, come out whole and in order,
// copied out or lent.
TEST_F(Fixture, BlocksSentAsFramesArriveWholeOnStreamsThatReadLate) {
  start();
  std::vector<std::string> payloads;
  for (std::size_t i = 0; i < 3; ++i) payloads.push_back(pattern(3 * 1024 * 1024 + 1000 * i).substr(i * 7));
  run([&]() -> net::awaitable<void> {
    std::vector<MuxStream> mine;
    for (int i = 0; i < 3; ++i) mine.push_back(client->open());
    std::vector<MuxStream> theirs;
    for (int i = 0; i < 3; ++i) theirs.push_back(std::move(*co_await server->accept()));
    const std::vector<std::vector<std::size_t>> sizes = {{65536}, {1, 5000, 65536, 300, 20000}, {4096, 4095, 40000}};
    for (std::size_t i = 0; i < 3; ++i)
      net::co_spawn(io, sendByBlocks(theirs[i], payloads[i], sizes[i]), net::detached);
    boost::system::error_code last;
    EXPECT_TRUE(co_await readAll(mine[0], last) == payloads[0]);
    for (std::size_t i = 1; i < 3; ++i) {
      std::string got;
      if (i == 1)
        got = co_await readAll(mine[i], last);
      else
        got = co_await readAllLent(mine[i], last);
      EXPECT_EQ(last, net::error::eof);
      EXPECT_EQ(got.size(), payloads[i].size());
      EXPECT_TRUE(got == payloads[i]) << "stream " << i;
    }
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

// ---- a peer that floods or never reads, a slow link, and the time-outs ----

namespace {

std::array<std::uint8_t, kHeaderSize> frame(FrameType t, std::uint16_t flags, std::uint32_t id, std::uint32_t len) {
  return FrameHeader{t, flags, id, len}.encode();
}

net::awaitable<void> pause(std::chrono::milliseconds d) {
  net::steady_timer t(co_await net::this_coro::executor, d);
  co_await t.async_wait(use_awaitable);
}

// Spawns a lambda coroutine whose closure (its captures) lives as long as the coroutine.
template <class F>
void spawnKept(net::io_context& io, F f) {
  auto fp = std::make_shared<F>(std::move(f));
  net::co_spawn(io, [](std::shared_ptr<F> fp) -> net::awaitable<void> { co_await (*fp)(); }(fp), net::detached);
}

}  // namespace

TEST_F(DeadPeer, APingFloodLeavesOneAnswerWaiting) {
  // The peer sends a million pings and reads nothing: the answers must not pile up.
  startAgainst(testConfig(&clientLogs));
  run([&]() -> net::awaitable<void> {
    std::vector<std::uint8_t> pings;
    for (std::uint32_t i = 0; i < 1000000; ++i) {
      auto f = frame(FrameType::Ping, SYN, 0, i);
      pings.insert(pings.end(), f.begin(), f.end());
    }
    co_await net::async_write(peer, net::buffer(pings), use_awaitable);
    // Let the session read what is left in the socket.
    std::size_t most = 0;
    for (int i = 0; i < 20; ++i) {
      co_await pause(10ms);
      most = std::max(most, client->queuedFrames());
    }
    std::printf("queued frames after 1000000 pings: %zu\n", most);
    EXPECT_LE(most, 1u);
    EXPECT_FALSE(client->isClosed());
  });
}

TEST_F(DeadPeer, StreamsThePeerOpensAreResetAtOnce) {
  Config c = testConfig(&clientLogs);
  c.acceptStreams = false;
  startAgainst(c);
  run([&]() -> net::awaitable<void> {
    // 300 streams with 64 KiB of data each.
    std::vector<std::uint8_t> out;
    const std::vector<std::uint8_t> body(64 * 1024, 'x');
    for (std::uint32_t id = 2; id <= 600; id += 2) {
      auto syn = frame(FrameType::WindowUpdate, SYN, id, 0);
      auto data = frame(FrameType::Data, 0, id, std::uint32_t(body.size()));
      out.insert(out.end(), syn.begin(), syn.end());
      out.insert(out.end(), data.begin(), data.end());
      out.insert(out.end(), body.begin(), body.end());
    }
    spawnKept(io, [&]() -> net::awaitable<void> {
      co_await net::async_write(peer, net::buffer(out), use_awaitable);
    });
    // Every SYN is answered by a reset of that stream, in order.
    std::array<std::uint8_t, kHeaderSize> hdr;
    for (std::uint32_t id = 2; id <= 600; id += 2) {
      co_await net::async_read(peer, net::buffer(hdr), use_awaitable);
      auto r = readFrame(hdr, 1 << 20);
      EXPECT_EQ(r.header.type, FrameType::WindowUpdate);
      EXPECT_EQ(r.header.flags, RST);
      EXPECT_EQ(r.header.streamId, id);
      EXPECT_EQ(client->streamCount(), 0u);
    }
    // The data of the refused streams is dropped, and said once.
    int discards = 0;
    for (auto& l : clientLogs) discards += l.find("Discarding data for stream") != std::string::npos;
    EXPECT_EQ(discards, 1);
    EXPECT_FALSE(client->isClosed());
  });
}

TEST_F(DeadPeer, AStuckWriteClosesTheLink) {
  // The peer reads nothing; once the socket's buffers are full, a write that makes no
  // progress for the write time-out ends the link.
  Config c = testConfig(&clientLogs);
  c.writeTimeout = 100ms;
  startAgainst(c);
  run([&]() -> net::awaitable<void> {
    std::vector<MuxStream> streams;
    const std::string chunk(kInitialWindow, 'd');
    std::array<std::uint8_t, kHeaderSize> hdr;
    for (int i = 0; i < 40; ++i) {
      streams.push_back(client->open());
      co_await net::async_read(peer, net::buffer(hdr), use_awaitable);  // the SYN, then never read again
      auto ack = frame(FrameType::WindowUpdate, ACK, streams.back().id(), 0);
      co_await net::async_write(peer, net::buffer(ack), use_awaitable);
    }
    for (auto& s : streams) {
      boost::system::error_code ec;
      co_await net::async_write(s, net::buffer(chunk), redirect_error(use_awaitable, ec));
    }
    co_await client->waitClosed();
    EXPECT_EQ(client->closeReason(), "write timed out");
    EXPECT_NE(std::find(clientLogs.begin(), clientLogs.end(), "[ERR] yamux: Failed to write to connection: i/o timeout"),
              clientLogs.end());
  });
}

TEST_F(Fixture, AStreamThePeerNeverClosesIsResetAfterTheCloseTimeOut) {
  Config cc = testConfig(&clientLogs);
  cc.streamCloseTimeout = 80ms;
  start(cc, testConfig(&serverLogs));
  run([&]() -> net::awaitable<void> {
    MuxStream s = client->open();
    auto st = co_await server->accept();
    s.close();
    boost::system::error_code last;
    co_await readAll(*st, last);
    EXPECT_EQ(last, net::error::eof);  // the FIN arrived; the server keeps its side open
    EXPECT_EQ(client->streamCount(), 1u);
    co_await pause(40ms);
    EXPECT_EQ(client->streamCount(), 1u);
    for (int i = 0; i < 100 && (client->streamCount() || server->streamCount()); ++i) co_await pause(10ms);
    EXPECT_EQ(client->streamCount(), 0u);
    EXPECT_EQ(server->streamCount(), 0u);  // the reset reached the peer
    std::size_t n = co_await st->async_write_some(net::buffer("late", 4), redirect_error(use_awaitable, last));
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(last, net::error::connection_reset);
  });
}

namespace {

// The relay's side of a slow studio uplink: reads at most `chunk` bytes per `every`.
class SlowReader final : public LinkIo {
 public:
  SlowReader(tcp::socket s, std::size_t chunk, std::chrono::milliseconds every)
      : inner_(std::move(s), ""), chunk_(chunk), every_(every) {}
  net::awaitable<std::size_t> readSome(net::mutable_buffer b, error_code& ec) override {
    co_await pause(every_);
    co_return co_await inner_.readSome(net::buffer(b.data(), std::min(b.size(), chunk_)), ec);
  }
  net::awaitable<void> writeAll(const std::vector<net::const_buffer>& bufs, error_code& ec) override {
    co_await inner_.writeAll(bufs, ec);
  }
  void close() override { inner_.close(); }

 private:
  Link inner_;
  std::size_t chunk_;
  std::chrono::milliseconds every_;
};

}  // namespace

TEST_F(Fixture, KeepAliveSurvivesDownloadsOverASlowLink) {
  // Four downloads of 1 MiB from the agent's side through a link read at about 2 MB/s.
  // Each write and each ping has 1 s: a ping answer queued behind megabytes of data, or a
  // deadline over a whole batch of frames, would end the link.
  Config cc = testConfig(&clientLogs), sc = testConfig(&serverLogs);
  for (Config* c : {&cc, &sc}) {
    c->keepAlive = true;
    c->keepAliveInterval = 200ms;
    c->writeTimeout = 1000ms;
  }
  // Small kernel buffers, as the agent's low-water mark keeps them on a real link.
  tcp::acceptor acc(io, tcp::endpoint(net::ip::address_v4::loopback(), 0));
  acc.set_option(net::socket_base::send_buffer_size(64 * 1024));
  tcp::socket a(io), b(io);
  a.open(tcp::v4());
  a.set_option(net::socket_base::receive_buffer_size(64 * 1024));
  a.connect(acc.local_endpoint());
  acc.accept(b);
  client = Session::start(io.get_executor(), std::make_unique<SlowReader>(std::move(a), 16 * 1024, 8ms),
                          Session::Side::Client, cc);
  server = Session::start(io.get_executor(), std::make_unique<Link>(std::move(b), ""), Session::Side::Server, sc);
  const std::size_t each = 1 << 20;
  const std::string chunk(256 * 1024, 'z');
  run([&]() -> net::awaitable<void> {
    spawnKept(io, [&]() -> net::awaitable<void> {
      for (int i = 0; i < 4; ++i) {
        auto st = co_await server->accept();
        if (!st) co_return;
        auto sp = std::make_shared<MuxStream>(std::move(*st));
        spawnKept(io, [sp, &chunk, each]() -> net::awaitable<void> {
          for (std::size_t sent = 0; sent < each; sent += chunk.size()) {
            boost::system::error_code ec;
            co_await net::async_write(*sp, net::buffer(chunk), redirect_error(use_awaitable, ec));
            if (ec) co_return;
          }
          sp->close();
        });
      }
    });
    std::vector<MuxStream> downloads;
    for (int i = 0; i < 4; ++i) downloads.push_back(client->open());
    std::size_t total = 0;
    int finished = 0;
    auto started = std::chrono::steady_clock::now();
    for (auto& d : downloads) {
      auto* dp = &d;
      spawnKept(io, [dp, &total, &finished]() -> net::awaitable<void> {
        boost::system::error_code last;
        std::string got = co_await readAll(*dp, last);
        total += got.size();
        finished++;
      });
    }
    while (finished < 4) co_await pause(20ms);
    auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("downloaded %zu bytes in %.1f s over the slow link\n", total, secs);
    EXPECT_EQ(total, 4 * each);
    EXPECT_FALSE(client->isClosed()) << client->closeReason();
    EXPECT_FALSE(server->isClosed()) << server->closeReason();
    for (auto& l : clientLogs) ADD_FAILURE() << "relay side: " << l;
    for (auto& l : serverLogs) ADD_FAILURE() << "agent side: " << l;
  });
}

// ---- small frames held on an idle link ----

namespace {

// What ends a link's wait for more small data frames.
struct HoldCase {
  const char* name;
  std::chrono::milliseconds coalesce;
  enum { Nothing, Ping, BulkData } then;
};

// Reads frames from `peer` until `want` data bytes have come; returns how many reads
// carried data, and counts ping answers.
net::awaitable<int> readData(tcp::socket& peer, std::size_t want, int& pingAnswers) {
  std::vector<std::uint8_t> in;
  std::vector<std::uint8_t> buf(1 << 20);
  std::size_t got = 0;
  int reads = 0;
  while (got < want) {
    std::size_t n = co_await peer.async_read_some(net::buffer(buf), use_awaitable);
    in.insert(in.end(), buf.begin(), buf.begin() + std::ptrdiff_t(n));
    bool carried = false;
    for (;;) {
      auto r = readFrame(in, 1 << 20);
      if (r.status != ReadStatus::Frame) break;
      if (r.header.type == FrameType::Data) {
        got += r.payload.size();
        carried |= !r.payload.empty();
      }
      if (r.header.type == FrameType::Ping && (r.header.flags & ACK)) pingAnswers++;
      in.erase(in.begin(), in.begin() + std::ptrdiff_t(r.consumed));
    }
    reads += carried;
  }
  co_return reads;
}

}  // namespace

// Sound blocks written to several streams at once leave the link in one write; the wait
// for more never holds a ping's answer or a bulk transfer, and ends by itself.
TEST_F(DeadPeer, SmallFramesOnAnIdleLinkLeaveTogether) {
  const HoldCase cases[] = {
      {"the wait ends by itself", 20ms, HoldCase::Nothing},
      {"a ping's answer takes the held frames along", 3600s, HoldCase::Ping},
      {"a bulk transfer is not held", 3600s, HoldCase::BulkData},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = testConfig(&clientLogs);
    cfg.writeCoalesce = c.coalesce;
    startAgainst(cfg);
    run([&]() -> net::awaitable<void> {
      std::vector<MuxStream> streams;
      std::array<std::uint8_t, kHeaderSize> hdr;
      for (int i = 0; i < 3; ++i) {
        streams.push_back(client->open());
        co_await net::async_read(peer, net::buffer(hdr), use_awaitable);  // the SYN
      }
      const std::string block(4000, 'b');
      std::size_t want = 0;
      for (auto& s : streams) {
        co_await net::async_write(s, net::buffer(block), use_awaitable);
        want += block.size();
      }
      if (c.then == HoldCase::Ping) {
        auto ping = frame(FrameType::Ping, SYN, 0, 7);
        co_await net::async_write(peer, net::buffer(ping), use_awaitable);
      } else if (c.then == HoldCase::BulkData) {
        const std::string bulk(kMaxDataFrame, 'B');
        co_await net::async_write(streams[0], net::buffer(bulk), use_awaitable);
        want += bulk.size();
      }
      int pings = 0;
      int reads = co_await readData(peer, want, pings);
      if (c.then == HoldCase::Nothing) {
        EXPECT_EQ(reads, 1) << "the blocks left in several writes";
      }
      if (c.then == HoldCase::Ping) {
        EXPECT_EQ(pings, 1);
      }
      EXPECT_FALSE(client->isClosed());
    });
    io.restart();
    client.reset();
  }
}

// The relay's own WebSocket as a client over a stream (a feed from the studio): frames cut
// at odd places, several in one write, a message larger than the stream's window, a
// fragmented message and a ping between, all parsed from the bytes the stream lends.
TEST_F(Fixture, TheRelaysWebSocketReadsMessagesOverAStream) {
  start();
  auto frame = [](std::uint8_t first, const std::string& payload) {
    std::array<std::uint8_t, 14> h;
    std::size_t n = rv::relay::frameHeader(h, first & 0x0f, payload.size());
    h[0] = first;
    return std::string(reinterpret_cast<const char*>(h.data()), n) + payload;
  };
  const std::string big = pattern(700 * 1024);
  std::string wire = frame(0x82, pattern(5000)) + frame(0x81, "{\"type\":\"hello\"}") + frame(0x82, big) +
                     frame(0x02, "part one, ") + frame(0x89, "p") + frame(0x80, "part two") + frame(0x82, "");
  run([&]() -> net::awaitable<void> {
    net::co_spawn(io, [&]() -> net::awaitable<void> {
      auto st = co_await server->accept();
      EXPECT_TRUE(st.has_value());
      // Cut so that headers and payloads split everywhere: 1, 2, 3... bytes, then the rest.
      std::size_t at = 0;
      for (std::size_t cut = 1; at < wire.size() && cut < 40; at += cut++)
        co_await net::async_write(*st, net::buffer(wire.data() + at, std::min(cut, wire.size() - at)), use_awaitable);
      co_await net::async_write(*st, net::buffer(wire.data() + at, wire.size() - at), use_awaitable);
      st->close();
    }, net::detached);
    using Ws = rv::SmallWebSocket<MuxStream>;
    Ws ws(client->open(), Ws::Role::Client, 1 << 20);
    struct Want {
      Ws::Got got;
      bool text;
      std::string msg;
    };
    const Want wants[] = {{Ws::Got::Message, false, pattern(5000)},
                          {Ws::Got::Message, true, "{\"type\":\"hello\"}"},
                          {Ws::Got::Message, false, big},
                          {Ws::Got::Ping, false, "p"},
                          {Ws::Got::Message, false, "part one, part two"},
                          {Ws::Got::Message, false, ""}};
    for (auto& w : wants) {
      std::string msg;
      bool text = false;
      boost::system::error_code ec;
      auto got = co_await ws.read(msg, text, ec);
      EXPECT_FALSE(ec) << ec.message();
      EXPECT_EQ(got, w.got);
      if (got == Ws::Got::Message) {
        EXPECT_EQ(text, w.text);
      }
      EXPECT_TRUE(msg == w.msg) << "message of " << w.msg.size() << " bytes read as " << msg.size();
    }
    std::string msg;
    bool text = false;
    boost::system::error_code ec;
    co_await ws.read(msg, text, ec);
    EXPECT_EQ(ec, net::error::eof);
  });
}
