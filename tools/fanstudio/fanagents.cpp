// fanagents: the links of many studios in one process for the fan-out benchmark
// (scripts/bench-fan), in place of one `rvrelay agent` process per studio. Each token
// gets an agent of its own on one io thread, linking the relay to the stand-in's port;
// at most --at-once link at the same time (the relay checks a few accounts at a time and
// turns the rest away for a retry).
//
//   fanagents --server URL --port P [--at-once N] --token T [--token T ...]
// RVRELAY_FANKEY as for `rvrelay agent`. Prints "link <i> <url>" once studio i's link
// is accepted (the i-th --token), "refused <i>" when its account is refused.
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Agent.h"
#include "Url.h"

namespace net = boost::asio;
using boost::system::error_code;
using namespace std::chrono_literals;

namespace {

struct Linking {
  int free = 8;
  net::steady_timer changed;
  explicit Linking(net::io_context& io) : changed(io, net::steady_timer::time_point::max()) {}
};

// Studio i's link for the whole run: a round, then another after a pause while the
// relay is there to take it.
net::awaitable<void> keepLinked(net::io_context& io, rv::Url server, std::string token, unsigned short port, int i,
                                std::shared_ptr<Linking> linking) {
  rv::Agent agent(io, std::move(server), rv::AgentCredentials{std::move(token), {}}, port);
  bool printed = false;
  for (;;) {
    while (linking->free == 0) {
      error_code ec;
      co_await linking->changed.async_wait(net::redirect_error(net::use_awaitable, ec));
    }
    --linking->free;
    bool holding = true;
    auto release = [&] {
      if (!holding) return;
      holding = false;
      ++linking->free;
      linking->changed.cancel();
    };
    rv::RoundResult r = co_await agent.runAgent([&](const std::string& link) {
      release();
      if (printed) return;
      printed = true;
      std::printf("link %d %s\n", i, link.c_str());
      std::fflush(stdout);
    });
    release();
    if (r.refused) {
      std::printf("refused %d %s\n", i, r.refusal.c_str());
      std::fflush(stdout);
      co_return;
    }
    net::steady_timer t(io, 1s);
    error_code ec;
    co_await t.async_wait(net::redirect_error(net::use_awaitable, ec));
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string server;
  unsigned short port = 0;
  int atOnce = 8;
  std::vector<std::string> tokens;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i], v = argv[i + 1];
    if (a == "--server") server = v;
    else if (a == "--port") port = static_cast<unsigned short>(std::stoi(v));
    else if (a == "--at-once") atOnce = std::max(1, std::stoi(v));
    else if (a == "--token") tokens.push_back(v);
  }
  rv::Url url;
  if (!rv::parseUrl(server, url) || url.hostname.empty() || port == 0 || tokens.empty()) {
    std::fprintf(stderr, "usage: fanagents --server URL --port P [--at-once N] --token T [--token T ...]\n");
    return 2;
  }
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
  }
  net::io_context io(1);
  auto linking = std::make_shared<Linking>(io);
  linking->free = atOnce;
  for (std::size_t i = 0; i < tokens.size(); ++i)
    net::co_spawn(io, keepLinked(io, url, tokens[i], port, int(i), linking), net::detached);
  io.run();
  return 0;
}
