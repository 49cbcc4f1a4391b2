// fanstudio: the studio's side of the fan-out benchmark, reached through the relay's
// agent. It serves the relay's sound feeds (`fan=1` with the fan key) with blocks of
// silence in the four formats at real-time pace, admits any number of control
// connections (`ctl=1`) with a "hello" and echoes what they send as the studio does (the
// page's pings), and answers the password probe with 204. Unlike the app it has no
// listener cap, so the relay can be loaded with thousands of listeners, and one stand-in
// can serve the agents of many studios at once (each connection stands on its own).
//
//   fanstudio [--port P] [--fan-key KEY] [--rate HZ] [--max-seconds S]
// Prints "listening <port>"; takes "pause" and "play" on stdin (answering "paused" and
// "playing") so listeners can be held idle with empty queues. Exits after --max-seconds.
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "FanBlocks.h"

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using boost::system::error_code;
using net::ip::tcp;
using namespace std::chrono_literals;

namespace {

struct Options {
  unsigned short port = 0;
  std::string fanKey;
  unsigned rate = 48000;
  int maxSeconds = 600;
};

struct Feed;

struct Studio {
  explicit Studio(net::io_context& io) : tick(io) {}
  Options opt;
  fanstudio::PlayClock clock{48000};
  net::steady_timer tick;  // the feeds' ticker waits on it; "play" wakes it
  std::vector<std::shared_ptr<Feed>> feedList;
  int nextId = 1;
  long feeds = 0, controls = 0;
  std::uint64_t skipped = 0;  // blocks skipped because the relay fell behind
};

using Ws = websocket::stream<beast::tcp_stream>;

// The parameter test of the studio's admission: "?key=value" or "&key=value" anywhere.
bool hasParam(std::string_view target, std::string_view kv) {
  for (char lead : {'?', '&'}) {
    std::string p(1, lead);
    p += kv;
    if (target.find(p) != std::string_view::npos) return true;
  }
  return false;
}

std::string helloFor(const Studio& st, int id) {
  return R"({"type":"hello","rate":)" + std::to_string(st.opt.rate) +
         R"(,"channels":2,"host":"fanstudio","talk":false,"screen":false,"aac":true,"talkplay":false,)"
         R"("locked":false,"view":"screen","cam":false,"shot":false,"scam":false,"you":)" +
         std::to_string(id) + R"(,"ab":{"b":false,"ready":false,"name":"","client":false}})";
}

// The "value" of a {"type":"format",...} text, or none.
std::optional<std::string> formatValue(std::string_view t) {
  if (t.find(R"("type":"format")") == std::string_view::npos) return std::nullopt;
  auto at = t.find(R"("value":")");
  if (at == std::string_view::npos) return std::string();
  at += 9;
  auto end = t.find('"', at);
  if (end == std::string_view::npos) return std::string();
  return std::string(t.substr(at, end - at));
}

net::awaitable<void> writeText(Ws& ws, const std::string& text, error_code& ec) {
  ws.text(true);
  co_await ws.async_write(net::buffer(text), net::redirect_error(net::use_awaitable, ec));
}

// A feed: its connection, the format the relay asked for, and the next block it owes.
struct Feed {
  std::shared_ptr<Ws> ws;
  std::optional<std::uint32_t> bits;  // none until the relay says its format
  bool open = true;
  bool writing = false;  // a write is under way: the ticker leaves the feed alone
  std::optional<std::uint64_t> next;  // the next block's index
  std::uint64_t due = 0;              // blocks before this index are due
  std::array<char, 16> head{};        // the head of the block being written
};

// Writes the feed's due blocks one after another, each as one frame gathered from its
// head and its format's shared payload.
void writeDue(Studio& st, const std::shared_ptr<Feed>& f) {
  if (!f->open || !f->bits || *f->next >= f->due) {
    f->writing = false;
    return;
  }
  f->writing = true;
  std::uint64_t frame = *f->next * fanstudio::kBlockFrames;
  f->head = fanstudio::blockHead(static_cast<std::uint32_t>(frame), *f->bits, double(frame) / st.opt.rate);
  std::array<net::const_buffer, 2> block{net::buffer(f->head), net::buffer(fanstudio::blockPayload(*f->bits))};
  f->ws->binary(true);
  f->ws->async_write(block, [&st, f](error_code ec, std::size_t) {
    if (ec) {
      f->open = false;
      f->writing = false;
      return;
    }
    ++*f->next;
    writeDue(st, f);
  });
}

// One ticker for every feed of the stand-in, as they share one clock: at each block's
// end it hands each feed its due blocks, so thousands of feeds cost one wake-up a block.
net::awaitable<void> ticker(Studio& st) {
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    auto wake = std::chrono::steady_clock::time_point::max();  // while paused: until "play"
    if (st.clock.playing()) {
      std::uint64_t due = st.clock.frames(now) / fanstudio::kBlockFrames;
      for (std::size_t i = 0; i < st.feedList.size();) {
        auto& f = st.feedList[i];
        if (!f->open) {
          std::swap(f, st.feedList.back());
          st.feedList.pop_back();
          continue;
        }
        i++;
        if (!f->bits || f->writing) continue;
        if (!f->next) f->next = due;
        // As the app does for a connection with more than 512 KiB pending: whole blocks
        // are skipped instead of sent late, so a relay short of CPU shows as gaps, not
        // delay.
        std::uint64_t behind = (512 * 1024) / fanstudio::blockBytes(*f->bits);
        if (due - *f->next > behind) {
          st.skipped += due - *f->next - 1;
          f->next = due - 1;
        }
        f->due = due;
        writeDue(st, f);
      }
      wake = st.clock.at((due + 1) * fanstudio::kBlockFrames);
    }
    st.tick.expires_at(wake);
    error_code ec;
    co_await st.tick.async_wait(net::redirect_error(net::use_awaitable, ec));
  }
}

// A feed connection: "hello", then what the relay says (its format); the ticker writes
// the blocks.
net::awaitable<void> serveFeed(std::shared_ptr<Ws> ws, Studio& st) {
  int id = st.nextId++;
  st.feeds++;
  auto f = std::make_shared<Feed>();
  f->ws = ws;
  // A block goes out as one frame, as the studio sends it (Beast would cut it in 4 KiB
  // fragments).
  ws->auto_fragment(false);
  error_code ec;
  co_await writeText(*ws, helloFor(st, id), ec);
  if (!ec) st.feedList.push_back(f);
  beast::flat_buffer b;
  while (!ec) {
    co_await ws->async_read(b, net::redirect_error(net::use_awaitable, ec));
    if (ec) break;
    if (ws->got_text()) {
      if (auto v = formatValue(beast::buffers_to_string(b.data()))) f->bits = fanstudio::formatBits(*v);
    }
    b.consume(b.size());
  }
  f->open = false;
  beast::get_lowest_layer(*ws).close();
  st.feeds--;
}

// A control connection (or any plain listener): "hello", then every text but "format"
// comes back unchanged, as the studio echoes the page's pings.
net::awaitable<void> serveControl(std::shared_ptr<Ws> ws, Studio& st) {
  int id = st.nextId++;
  st.controls++;
  error_code ec;
  co_await writeText(*ws, helloFor(st, id), ec);
  beast::flat_buffer b;
  while (!ec) {
    co_await ws->async_read(b, net::redirect_error(net::use_awaitable, ec));
    if (ec) break;
    if (ws->got_text()) {
      std::string t = beast::buffers_to_string(b.data());
      if (!formatValue(t)) co_await writeText(*ws, t, ec);
    }
    b.consume(b.size());
  }
  beast::get_lowest_layer(*ws).close();
  st.controls--;
}

net::awaitable<void> serveConnection(tcp::socket sock, Studio& st) {
  beast::tcp_stream s(std::move(sock));
  beast::flat_buffer buf;
  http::request<http::string_body> req;
  error_code ec;
  s.expires_after(10s);
  co_await http::async_read(s, buf, req, net::redirect_error(net::use_awaitable, ec));
  if (ec) co_return;
  s.expires_never();
  std::string target(req.target());
  std::string path = target.substr(0, target.find('?'));
  if (websocket::is_upgrade(req) && path == "/ws3") {
    bool fan = hasParam(target, "fan=1") && !st.opt.fanKey.empty() && req["X-Rv-Fan-Key"] == st.opt.fanKey;
    auto ws = std::make_shared<Ws>(std::move(s));
    ws->read_message_max(1 << 20);
    co_await ws->async_accept(req, net::redirect_error(net::use_awaitable, ec));
    if (ec) co_return;
    if (fan) co_await serveFeed(ws, st);
    else co_await serveControl(ws, st);
    co_return;
  }
  http::response<http::string_body> res{path == "/authcheck" ? http::status::no_content : http::status::not_found,
                                        req.version()};
  res.set(http::field::connection, "close");
  if (res.result() == http::status::not_found) {
    res.set(http::field::content_type, "text/plain");
    res.body() = "not here\n";
  }
  res.prepare_payload();
  co_await http::async_write(s, res, net::redirect_error(net::use_awaitable, ec));
  s.socket().shutdown(tcp::socket::shutdown_send, ec);
}

net::awaitable<void> acceptLoop(tcp::acceptor& acc, Studio& st) {
  for (;;) {
    error_code ec;
    tcp::socket sock = co_await acc.async_accept(net::redirect_error(net::use_awaitable, ec));
    if (ec) {
      if (ec == net::error::operation_aborted) co_return;
      continue;  // e.g. out of descriptors for a moment
    }
    sock.set_option(tcp::no_delay(true), ec);
    net::co_spawn(acc.get_executor(), serveConnection(std::move(sock), st), net::detached);
  }
}

net::awaitable<void> commands(net::posix::stream_descriptor& in, Studio& st) {
  std::string line;
  for (;;) {
    error_code ec;
    std::size_t n = co_await net::async_read_until(in, net::dynamic_buffer(line), '\n',
                                                   net::redirect_error(net::use_awaitable, ec));
    if (ec) co_return;
    std::string cmd = line.substr(0, n - 1);
    line.erase(0, n);
    auto now = std::chrono::steady_clock::now();
    if (cmd == "pause") {
      st.clock.pause(now);
      std::printf("paused\n");
    } else if (cmd == "play") {
      st.clock.play(now);
      st.tick.cancel();
      std::printf("playing\n");
    } else if (cmd == "count") {
      std::printf("feeds %ld controls %ld skipped %llu\n", st.feeds, st.controls, (unsigned long long)st.skipped);
    } else {
      std::printf("unknown command\n");
    }
    std::fflush(stdout);
  }
}

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (i + 1 >= argc) return false;
    std::string v = argv[++i];
    if (a == "--port") o.port = static_cast<unsigned short>(std::atoi(v.c_str()));
    else if (a == "--fan-key") o.fanKey = v;
    else if (a == "--rate") o.rate = static_cast<unsigned>(std::atoi(v.c_str()));
    else if (a == "--max-seconds") o.maxSeconds = std::atoi(v.c_str());
    else return false;
  }
  return o.rate >= 8000 && o.rate <= 192000 && o.maxSeconds > 0;
}

// Many studios' feeds and control connections in one stand-in: every descriptor allowed.
void raiseOpenFileLimit() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
  }
}

}  // namespace

int main(int argc, char** argv) {
  raiseOpenFileLimit();
  net::io_context io(1);
  Studio st(io);
  if (!parse(argc, argv, st.opt)) {
    std::fprintf(stderr, "usage: fanstudio [--port P] [--fan-key KEY] [--rate HZ] [--max-seconds S]\n");
    return 2;
  }
  st.clock = fanstudio::PlayClock(st.opt.rate);
  st.clock.play(std::chrono::steady_clock::now());
  tcp::acceptor acc(io);
  error_code ec;
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), st.opt.port);
  acc.open(ep.protocol(), ec);
  if (!ec) acc.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(4096, ec);
  if (ec) {
    std::fprintf(stderr, "fanstudio: cannot listen on 127.0.0.1:%u: %s\n", st.opt.port, ec.message().c_str());
    return 1;
  }
  std::printf("listening %u\n", acc.local_endpoint().port());
  std::fflush(stdout);
  net::posix::stream_descriptor in(io, ::dup(0));
  net::co_spawn(io, acceptLoop(acc, st), net::detached);
  net::co_spawn(io, commands(in, st), net::detached);
  net::co_spawn(io, ticker(st), net::detached);
  net::signal_set stop(io, SIGINT, SIGTERM);
  stop.async_wait([&](error_code, int) { io.stop(); });
  net::steady_timer limit(io, std::chrono::seconds(st.opt.maxSeconds));
  limit.async_wait([&](error_code e) {
    if (!e) io.stop();
  });
  io.run();
  return 0;
}
