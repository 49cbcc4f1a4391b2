// Texts a feed writes to the studio (format and key requests): in order, none lost when
// they overlap, and a studio that takes none within the deadline loses the connection.
#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include "FanSession.h"

using namespace rv;
using namespace std::chrono_literals;
namespace net = boost::asio;
using boost::asio::ip::tcp;
using net::use_awaitable;

namespace {

struct FeedTextFixture : ::testing::Test {
  net::io_context io;
  std::shared_ptr<mux::Session> relaySide, studioSide;
  std::shared_ptr<StudioSocket> ws;
  std::shared_ptr<StudioSocket> studio;  // the studio's end, server side

  void SetUp() override {
    tcp::acceptor acc(io, tcp::endpoint(net::ip::address_v4::loopback(), 0));
    tcp::socket a(io), b(io);
    a.connect(acc.local_endpoint());
    acc.accept(b);
    mux::Config c;
    c.keepAlive = false;
    relaySide = mux::Session::start(io.get_executor(), std::make_unique<mux::LinkIoOf<tcp::socket>>(std::move(a), ""),
                                    mux::Session::Side::Client, c);
    studioSide = mux::Session::start(io.get_executor(), std::make_unique<mux::LinkIoOf<tcp::socket>>(std::move(b), ""),
                                     mux::Session::Side::Server, c);
  }

  void run(std::function<net::awaitable<void>()> body) {
    bool done = false;
    // The coroutines take what they use as parameters: a lambda's captures would not
    // outlive the spawning statement.
    net::co_spawn(io, [](FeedTextFixture* f) -> net::awaitable<void> {
      auto st = co_await f->studioSide->accept();
      f->studio = std::make_shared<StudioSocket>(std::move(*st), StudioSocket::Role::Server, 16 << 20);
    }(this), net::detached);
    net::co_spawn(io, [](FeedTextFixture* f, std::function<net::awaitable<void>()>* body) -> net::awaitable<void> {
      f->ws = std::make_shared<StudioSocket>(f->relaySide->open(), StudioSocket::Role::Client, 16 << 20);
      co_await (*body)();
    }(this, &body), [&](std::exception_ptr e) {
      done = true;
      if (e) ADD_FAILURE() << "exception";
      relaySide->close();
      studioSide->close();
    });
    io.run_for(10s);
    EXPECT_TRUE(done);
  }
};

net::awaitable<std::string> readText(StudioSocket& s) {
  std::string msg;
  bool text = false;
  boost::system::error_code ec;
  co_await s.read(msg, text, ec);
  EXPECT_FALSE(ec);
  EXPECT_TRUE(text);
  co_return msg;
}

}  // namespace

TEST_F(FeedTextFixture, OverlappingTextsAreQueuedNotDropped) {
  run([&]() -> net::awaitable<void> {
    auto texts = std::make_shared<FeedTexts>();
    auto ex = co_await net::this_coro::executor;
    // Three asks while the first is still being written; the repeated one waits once.
    net::co_spawn(ex, sendFeedText(texts, ws, R"({"type":"format","value":"f32"})"), net::detached);
    net::co_spawn(ex, sendFeedText(texts, ws, R"({"type":"key"})"), net::detached);
    net::co_spawn(ex, sendFeedText(texts, ws, R"({"type":"key"})"), net::detached);
    while (!studio) co_await net::steady_timer(ex, 5ms).async_wait(use_awaitable);
    EXPECT_EQ(co_await readText(*studio), R"({"type":"format","value":"f32"})");
    EXPECT_EQ(co_await readText(*studio), R"({"type":"key"})");
    co_await sendFeedText(texts, ws, "last");
    EXPECT_EQ(co_await readText(*studio), "last");
  });
}

TEST_F(FeedTextFixture, AStudioThatTakesNothingLosesTheConnectionAtTheDeadline) {
  run([&]() -> net::awaitable<void> {
    auto texts = std::make_shared<FeedTexts>();
    // The studio reads nothing: once the stream's window is full the write waits.
    const std::string big(3 << 20, 'k');
    auto started = std::chrono::steady_clock::now();
    co_await sendFeedText(texts, ws, big, 200ms);
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, 200ms);
    EXPECT_LT(took, 2s);
    EXPECT_EQ(relaySide->streamCount(), 0u);  // reset
    EXPECT_FALSE(texts->writing);
    EXPECT_TRUE(texts->queue.empty());
  });
}

// A feed's silence limit: frames heard keep the connection however long it lives; once
// the studio falls silent for the limit the connection is dropped.
TEST_F(FeedTextFixture, AFeedIsDroppedOnlyAfterHearingNothingForItsLimit) {
  run([&]() -> net::awaitable<void> {
    auto ex = co_await net::this_coro::executor;
    auto silence = std::make_shared<FeedSilence>(ex, 300ms);
    silence->watch(ws);
    constexpr int kSent = 8;  // spaced so that together they outlast the limit
    net::co_spawn(ex, [](FeedTextFixture* f) -> net::awaitable<void> {
      auto ex = co_await net::this_coro::executor;
      while (!f->studio) co_await net::steady_timer(ex, 5ms).async_wait(use_awaitable);
      for (int i = 0; i < kSent; ++i) {
        boost::system::error_code ec;
        co_await f->studio->write(relay::WsText, net::buffer(std::to_string(i)), ec);
        co_await net::steady_timer(ex, 60ms).async_wait(use_awaitable);
      }
    }(this), net::detached);
    int heard = 0;
    for (;;) {
      std::string msg;
      bool text = false;
      boost::system::error_code ec;
      co_await ws->read(msg, text, ec);
      if (ec) break;
      silence->heard = std::chrono::steady_clock::now();
      EXPECT_EQ(msg, std::to_string(heard));
      ++heard;
    }
    silence->timer.cancel();
    EXPECT_EQ(heard, kSent);
    EXPECT_EQ(relaySide->streamCount(), 0u);  // reset
  });
}
