// `rvrelay agent`: beside the app, keeps the studio's link to the relay and turns every
// stream the relay opens into a connection to the app's listener port.
#pragma once
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <functional>
#include <string>

#include "Mux.h"
#include "Url.h"

namespace rv {

struct AgentCredentials {
  std::string token;  // RVRELAY_TOKEN
  std::string key;    // RVRELAY_KEY; when set no token is sent
};

struct RoundResult {
  std::string link;     // empty when the relay gave none
  std::string reason;   // why the round ended
  bool refused = false; // the relay answered 403
  std::string refusal;  // its body, trimmed
};

// The request target for the link upgrade: the server URL's path without trailing
// slashes, then "/agent".
std::string agentTarget(const Url& server);

class Agent {
 public:
  Agent(boost::asio::io_context& io, Url server, AgentCredentials creds, unsigned short port);

  // The agent's loop; returns the exit status (3 refused, 4 relay unreachable).
  boost::asio::awaitable<int> run();

  // `runAgent`: one connection round. onLink is called once the relay accepted the link.
  boost::asio::awaitable<RoundResult> runAgent(std::function<void(const std::string&)> onLink);

  // Overridable for tests: the pause after a short round.
  std::chrono::milliseconds retryPause{2000};

 private:
  template <class Stream>
  boost::asio::awaitable<RoundResult> upgradeAndServe(Stream& s, std::function<void(const std::string&)>& onLink,
                                                      boost::asio::ip::tcp::socket& lowest);
  boost::asio::awaitable<void> serveStream(mux::MuxStream stream);

  boost::asio::io_context& io_;
  Url server_;
  AgentCredentials creds_;
  unsigned short port_;
  boost::asio::ssl::context tls_;
};

// Writes one bare line to standard error.
void agentSay(const std::string& line);

}  // namespace rv
