/*
 * Keeps an outgoing link to the relay and carries each stream the relay opens over it to a TCP
 * port on this machine. The outer loop repeats whole rounds until the relay refuses or three
 * rounds pass without a first link. A round dials, does a TLS handshake unless the scheme is http,
 * upgrades an HTTP request and then turns the connection into a multiplexed session. Accepted
 * streams run on tasks of their own, copying both ways. Each step before the session has a time
 * limit that works by closing the socket, so the limit is cancelled once its step is over.
 */
#include "Agent.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <cstdlib>
#include <span>
#include <unistd.h>

#include "HttpClient.h"
#include "Log.h"
#include "Relay.h"
#include "Sockets.h"
#include "Tunnel.h"

namespace rv {

namespace net = boost::asio;
namespace beast = boost::beast;
using net::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

// The newline is added first so that text and line end go out in one write to standard error.
void agentSay(const std::string& line) {
  std::string l = line + "\n";
  [[maybe_unused]] auto n = ::write(2, l.data(), l.size());
}

// Trailing slashes are dropped before the suffix is added: "/base/" gives "/base/agent", and "/"
// or an empty path gives "/agent".
std::string agentTarget(const Url& server) {
  std::string path = server.path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path + "/agent";
}

namespace {

std::string trim(std::string s) {
  // isspace is undefined for negative values, so bytes above 127 must arrive as unsigned char.
  auto sp = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!s.empty() && sp((unsigned char)s.back())) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && sp((unsigned char)s[i])) ++i;
  return s.substr(i);
}

// Closes a socket when its time is up; cancel() before the socket goes away.
struct Deadline {
  Deadline(net::any_io_executor ex, tcp::socket& s) : timer(ex), sock(&s), fired(std::make_shared<bool>(false)) {}
  void arm(std::chrono::steady_clock::duration d) {
    timer.expires_after(d);
    // The handler holds the socket pointer and a share of the flag, not `this`, so it may run
    // after the Deadline is gone. Cancelling or destroying the timer makes it run with an error,
    // and it then leaves the socket alone.
    timer.async_wait([s = sock, f = fired](error_code ec) {
      if (ec) return;
      *f = true;
      error_code ignored;
      // Closing the socket makes the operation pending on it complete with an error; callers ask
      // expired() to tell a timeout from another failure.
      s->close(ignored);
    });
  }
  void cancel() { timer.cancel(); }
  bool expired() const { return *fired; }
  net::steady_timer timer;
  tcp::socket* sock;
  std::shared_ptr<bool> fired;
};

// The name look-up runs on a task of its own and the caller waits for it only until
// `until`: a resolver that hangs must not hold the dial past its deadline, and a late
// answer must not start a connect that no deadline covers.
net::awaitable<tcp::resolver::results_type> resolveWithin(const std::string& host, const std::string& port,
                                                          net::steady_timer::time_point until, error_code& ec) {
  auto ex = co_await net::this_coro::executor;
  struct Lookup {
    explicit Lookup(net::any_io_executor ex) : resolver(ex), wake(ex) {}
    tcp::resolver resolver;
    net::steady_timer wake;
    bool done = false;
    error_code ec;
    tcp::resolver::results_type results;
  };
  // The look-up's handler shares this state, so an answer that comes after the caller has returned
  // still writes to live memory.
  auto l = std::make_shared<Lookup>(ex);
  l->wake.expires_at(until);
  l->resolver.async_resolve(host, port, [l](error_code e, tcp::resolver::results_type r) {
    l->done = true;
    l->ec = e;
    l->results = std::move(r);
    l->wake.cancel();
  });
  error_code waitEc;
  // This wait ends either at `until` or when the handler cancels the timer. Its error code says
  // nothing useful; `done` decides which of the two happened.
  co_await l->wake.async_wait(net::redirect_error(net::use_awaitable, waitEc));
  if (!l->done) {
    l->resolver.cancel();
    ec = net::error::timed_out;
    co_return tcp::resolver::results_type{};
  }
  ec = l->ec;
  co_return l->results;
}

// The app's bytes go straight into the frames that carry them: one read fills up to a
// few frames' blocks, which the link then writes as they are.
net::awaitable<void> copyIntoStream(tcp::socket& from, mux::MuxStream& to) {
  constexpr std::size_t kFramesPerRead = 4;
  std::array<mux::Block, kFramesPerRead> blocks;
  std::array<net::mutable_buffer, kFramesPerRead> bufs;
  for (;;) {
    error_code ec;
    // Waiting for send room before reading keeps the app from being read faster than the stream
    // can take the data; the backlog then stays in the socket.
    std::size_t room = co_await to.async_wait_send_room(net::redirect_error(net::use_awaitable, ec));
    if (ec) co_return;
    std::size_t count = 0;
    for (; count < kFramesPerRead && room > 0; ++count) {
      // Blocks the last read did not reach are kept for the next one; only those handed over are
      // replaced. With room for two and a half full frames, three buffers are set up, the last of
      // half size.
      if (!blocks[count]) blocks[count] = to.takeBlock();
      std::size_t size = std::min(room, mux::kMaxDataFrame);
      bufs[count] = net::buffer(blocks[count].get(), size);
      room -= size;
    }
    std::size_t n = co_await from.async_read_some(std::span(bufs.data(), count), net::redirect_error(net::use_awaitable, ec));
    // The bytes read never exceed the buffers' total, so n reaches zero within `count` blocks.
    // Data that was read is sent before the error is looked at.
    for (std::size_t i = 0; n > 0; ++i) {
      std::size_t part = std::min(n, bufs[i].size());
      if (!to.sendBlock(std::move(blocks[i]), part)) co_return;
      n -= part;
    }
    if (ec) co_return;
  }
}

}  // namespace

Agent::Agent(net::io_context& io, Url server, AgentCredentials creds, unsigned short port)
    : io_(io), server_(std::move(server)), creds_(std::move(creds)), port_(port), tls_(net::ssl::context::tls_client) {
  configureClientTls(tls_);
}

// Returns 3 when the relay refuses the agent and 4 when three rounds end before any link was
// printed. After a first link it retries without limit, short of a refusal.
net::awaitable<int> Agent::run() {
  bool printed = false;
  int failures = 0;
  // Each round that upgrades reports its link, but only the first is shown, so reconnecting does
  // not repeat it.
  auto onLink = [&printed](const std::string& link) {
    if (printed) return;
    printed = true;
    agentSay("Your relay link: " + link);
  };
  for (;;) {
    auto start = std::chrono::steady_clock::now();
    RoundResult r = co_await runAgent(onLink);
    if (r.refused) {
      agentSay("refused: " + r.refusal);
      co_return 3;
    }
    if (r.link.empty() && !printed) {
      if (++failures >= 3) {
        agentSay("can't reach relay: " + r.reason);
        co_return 4;
      }
    }
    auto lasted = std::chrono::steady_clock::now() - start;
    agentSay("relay connection lost after " + formatDuration(lasted) + " (" + r.reason + "), reconnecting");
    // A round that lasted 10 s or more reconnects at once; a shorter one pauses first, so a relay
    // that fails quickly is not dialled in a tight loop.
    if (lasted < 10s) {
      net::steady_timer t(io_, retryPause);
      error_code ec;
      co_await t.async_wait(net::redirect_error(net::use_awaitable, ec));
    }
  }
}

net::awaitable<RoundResult> Agent::runAgent(std::function<void(const std::string&)> onLink) {
  RoundResult r;
  bool tlsLink = server_.scheme != "http";
  std::string port = server_.port;
  // Only TLS has a default port here; an http address without one ends the round with a reason.
  if (port.empty()) {
    if (!tlsLink) {
      r.reason = "dial tcp " + server_.host + ": address " + server_.host + ": missing port in address";
      co_return r;
    }
    port = "443";
  }
  std::string dialed = server_.hostname + ":" + port;
  tcp::socket sock(io_);
  Deadline deadline(io_.get_executor(), sock);
  // One limit covers look-up and connect together: a look-up that takes 4 s leaves 6 s for
  // connecting.
  deadline.arm(10s);
  error_code ec;
  auto addrs = co_await resolveWithin(server_.hostname, port, deadline.timer.expiry(), ec);
  if (!ec && !deadline.expired()) co_await connectCloexec(sock, addrs, ec);
  if (ec || deadline.expired()) {
    deadline.cancel();
    r.reason = "dial tcp " + dialed + ": " + (deadline.expired() || ec == net::error::timed_out ? std::string("i/o timeout") : ec.message());
    co_return r;
  }
  sock.set_option(tcp::no_delay(true), ec);
  sock.set_option(net::socket_base::keep_alive(true), ec);
  // Used for both settings: probing starts after 10 s of silence and repeats every 10 s.
  int secs = 10;
  ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
  if (!tlsLink) {
    deadline.cancel();
    co_return co_await upgradeAndServe(sock, onLink, sock);
  }
  net::ssl::stream<tcp::socket> tlsStream(std::move(sock), tls_);
  // The socket now lives inside the TLS stream, so the handshake needs a deadline aimed at its new
  // place; the first one still points at the moved-from `sock`.
  Deadline tlsDeadline(io_.get_executor(), tlsStream.next_layer());
  deadline.cancel();
  tlsDeadline.arm(10s);
  if (!prepareClientTls(tlsStream.native_handle(), server_.hostname)) ec = net::error::invalid_argument;
  if (!ec) co_await tlsStream.async_handshake(net::ssl::stream_base::client, net::redirect_error(net::use_awaitable, ec));
  tlsDeadline.cancel();
  if (ec || tlsDeadline.expired()) {
    r.reason = "tls: " + (tlsDeadline.expired() ? std::string("i/o timeout") : ec.message());
    co_return r;
  }
  co_return co_await upgradeAndServe(tlsStream, onLink, tlsStream.next_layer());
}

// Stream is the plain socket or the TLS stream over it; `lowest` is the TCP socket underneath,
// needed for the deadline and socket options.
template <class Stream>
net::awaitable<RoundResult> Agent::upgradeAndServe(Stream& s, std::function<void(const std::string&)>& onLink,
                                                   tcp::socket& lowest) {
  RoundResult r;
  http::request<http::empty_body> req{http::verb::get, agentTarget(server_), 11};
  req.set(http::field::host, server_.host);
  req.set(http::field::upgrade, "rvrelay");
  req.set(http::field::connection, "Upgrade");
  if (!creds_.key.empty())
    req.set("X-Rv-Key", creds_.key);
  else
    req.set("X-Rv-Token", creds_.token);
  req.set("X-Rv-Fan", "1");
  if (const char* fanKey = std::getenv("RVRELAY_FANKEY"); fanKey && *fanKey) req.set("X-Rv-Fan-Key", fanKey);

  Deadline deadline(io_.get_executor(), lowest);
  deadline.arm(20s);
  error_code ec;
  co_await http::async_write(s, req, net::redirect_error(net::use_awaitable, ec));
  beast::flat_buffer buf(4096);
  // With buffer_body the header can be read alone and a refusal's body taken in limited pieces.
  http::response_parser<http::buffer_body> p;
  if (!ec) co_await http::async_read_header(s, buf, p, net::redirect_error(net::use_awaitable, ec));
  if (ec || deadline.expired()) {
    deadline.cancel();
    r.reason = deadline.expired() ? "i/o timeout" : ec.message();
    co_return r;
  }
  auto& res = p.get();
  if (res.result() != http::status::switching_protocols) {
    std::string body;
    char chunk[300];
    while (!p.is_done() && body.size() < 300) {
      p.get().body().data = chunk;
      p.get().body().size = 300 - body.size();
      co_await http::async_read(s, buf, p, net::redirect_error(net::use_awaitable, ec));
      // After a read, body().size is the space left over. If 40 bytes arrive in an empty 300-byte
      // chunk, 260 remain and 300 - 0 - 260 = 40 are appended.
      body.append(chunk, 300 - body.size() - p.get().body().size);
      // need_buffer only means that the chunk is full.
      if (ec == http::error::need_buffer) ec = {};
      if (ec) break;
    }
    deadline.cancel();
    // Only a 403 stops the agent for good; with another status the caller may try again.
    if (res.result() == http::status::forbidden) {
      r.refused = true;
      r.refusal = trim(body);
    }
    r.reason = "relay said " + std::to_string(res.result_int()) + " " + std::string(res.reason());
    co_return r;
  }
  // The session outlives the 20 s allowed for the upgrade, so the timer must not reach it.
  deadline.cancel();
  r.link = std::string(res["X-Rv-Url"]);
  // The kernel keeps little unsent data, so the multiplexer's flow control governs.
  int lowWater = 131072;
  ::setsockopt(lowest.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowWater, sizeof lowWater);

  // The header read may have taken in bytes that follow the response. They belong to the session
  // and would be lost if not handed on.
  std::string already(static_cast<const char*>(buf.data().data()), buf.size());
  mux::Config cfg = linkConfig();
  cfg.keepAliveInterval = 5s;
  // The app writes a sound block to each of a studio's feeds at once: they cross to the
  // relay in one write, which the relay takes in one read instead of one per feed.
  cfg.writeCoalesce = 1ms;
  // This moves `s` into the session, so `lowest`, which is `s` or lies within it, must not be used
  // after this point.
  auto session = mux::Session::start(io_.get_executor(), std::make_unique<mux::LinkIoOf<Stream>>(std::move(s), already),
                                     mux::Session::Side::Server, cfg);
  onLink(r.link);
  for (;;) {
    auto stream = co_await session->accept();
    if (!stream) break;
    // A task per stream lets accepting go on while others are being served; an exception is logged
    // and ends only its own stream.
    net::co_spawn(io_, serveStream(std::move(*stream)), [](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        logLine(std::string("stream: ") + x.what());
      }
    });
  }
  session->close();
  r.reason = session->closeReason();
  co_return r;
}

net::awaitable<void> Agent::serveStream(mux::MuxStream stream) {
  tcp::socket local(io_);
  Deadline deadline(io_.get_executor(), local);
  deadline.arm(5s);
  error_code ec;
  co_await connectCloexec(local, tcp::endpoint(net::ip::address_v4::loopback(), port_), ec);
  deadline.cancel();
  if (ec || deadline.expired()) {
    stream.close();
    co_return;
  }
  local.set_option(tcp::no_delay(true), ec);

  // Local → stream on a task of its own; when the app ends, both sides close.
  struct Done {
    // The timer is set never to expire and serves as a signal: cancelling it wakes the waiter.
    explicit Done(net::any_io_executor ex) : t(ex) { t.expires_at(net::steady_timer::time_point::max()); }
    net::steady_timer t;
    bool finished = false;
  };
  auto done = std::make_shared<Done>(io_.get_executor());
  // The copy and its completion handler use `local` and `stream` by reference, so this coroutine
  // must not return before `finished` is set.
  net::co_spawn(io_, copyIntoStream(local, stream), [done, &local, &stream](std::exception_ptr) {
    done->finished = true;
    stream.close();
    error_code ignored;
    // Closing the socket also ends the copy in the other direction, should it still be running.
    local.close(ignored);
    done->t.cancel();
  });
  // Stream → local here; the relay's end of the request half-closes the app's socket.
  co_await copyStream(stream, local, 256 * 1024);
  // Only the sending side is shut, so the app can still finish its reply after the request has
  // ended.
  if (local.is_open()) local.shutdown(tcp::socket::shutdown_send, ec);
  // The flag is tested first because a cancel that came before the wait began wakes nobody.
  while (!done->finished) {
    co_await done->t.async_wait(net::redirect_error(net::use_awaitable, ec));
  }
}

template net::awaitable<RoundResult> Agent::upgradeAndServe<tcp::socket>(tcp::socket&,
                                                                          std::function<void(const std::string&)>&,
                                                                          tcp::socket&);
template net::awaitable<RoundResult> Agent::upgradeAndServe<net::ssl::stream<tcp::socket>>(
    net::ssl::stream<tcp::socket>&, std::function<void(const std::string&)>&, tcp::socket&);

}  // namespace rv
