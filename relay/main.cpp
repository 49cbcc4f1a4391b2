// rvrelay serve|agent [flags]
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <thread>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Agent.h"
#include "Log.h"
#include "Options.h"
#include "Relay.h"

namespace {

// Many listeners and streams at once: take every descriptor the system allows.
void raiseOpenFileLimit() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
  }
}

std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

int parseOrExit(rv::Options& o, const std::vector<std::string>& args) {
  std::string error;
  if (o.parse(args, error)) return 0;
  std::fprintf(stderr, "%s\n%s", error.c_str(), o.usage().c_str());
  return 2;
}

int serve(const std::vector<std::string>& args) {
  rv::RelayOptions ro;
  ro.api = rv::kDefaultApi;
  rv::Options o("serve");
  o.add("host", &ro.host, "public host name, e.g. relay.ruvostream.com");
  o.add("api", &ro.api, "accounts API");
  o.add("data", &ro.data, "state directory (certificates, usage)");
  o.add("plain", &ro.plain, "development: serve plain HTTP on this address instead of HTTPS");
  o.add("addr", &ro.addr, "HTTPS address (a test copy can use another port with the same certificates)");
  o.add("rtc-port", &ro.rtcPort, "WebRTC voice: UDP and TCP port (0 = off)");
  o.add("rtc-ip", &ro.rtcIp, "WebRTC voice: this server's public IPv4 address (default: looked up from -host)");
  ro.threads = int(std::max(1u, std::thread::hardware_concurrency()));
  o.add("threads", &ro.threads, "io threads (default: one per core)");
  if (int st = parseOrExit(o, args)) return st;
  if (ro.threads < 1) ro.threads = 1;
  rv::IoPool pool(ro.threads);
  rv::Relay relay(pool, ro);
  return relay.run();
}

int agent(const std::vector<std::string>& args) {
  std::string server;
  int port = 9420;
  rv::Options o("agent");
  o.add("server", &server, "relay address, e.g. https://relay.ruvostream.com");
  o.add("port", &port, "local RuvoStream port");
  if (int st = parseOrExit(o, args)) return st;
  if (port < 1 || port > 65535) {
    // A wrapped number would quietly point every stream at some other port.
    std::fprintf(stderr, "invalid value \"%d\" for flag -port: out of range\n%s", port, o.usage().c_str());
    return 2;
  }
  rv::Url url;
  if (!rv::parseUrl(server, url) || url.hostname.empty()) {
    rv::logLine("bad -server");
    return 1;
  }
  rv::AgentCredentials creds{envOr("RVRELAY_TOKEN"), envOr("RVRELAY_KEY")};
  boost::asio::io_context io(1);
  rv::Agent a(io, url, creds, static_cast<unsigned short>(port));
  int status = 0;
  boost::asio::co_spawn(io, a.run(), [&](std::exception_ptr e, int st) {
    status = e ? 1 : st;
    io.stop();
  });
  io.run();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string mode = args.empty() ? "" : args[0];
  if (mode != "serve" && mode != "agent") {
    std::fprintf(stderr, "usage: rvrelay serve|agent [flags]\n");
    return 2;
  }
  raiseOpenFileLimit();
  args.erase(args.begin());
  return mode == "serve" ? serve(args) : agent(args);
}
