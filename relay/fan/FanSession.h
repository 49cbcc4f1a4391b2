// A fan-out session's feeds (`feedFor`) and each feed's task, which dials the studio over
// the session's link and copies what arrives to the feed's subs. Runs at the session's
// home (its link's io context).
#pragma once
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "FanFeed.h"
#include "Relay.h"

namespace rv {

using StudioSocket = boost::beast::websocket::stream<mux::MuxStream>;

// Dials a WebSocket to the studio over a new stream of the link; none on failure.
boost::asio::awaitable<std::shared_ptr<StudioSocket>> dialStudio(const std::shared_ptr<RelaySession>& session,
                                                                 const std::string& target, bool fanKey);

// Texts for one studio connection of a feed, written one at a time in order: a text
// asked for while another is being written waits for it instead of being lost.
struct FeedTexts {
  std::deque<std::string> queue;
  bool writing = false;
};

inline constexpr std::chrono::milliseconds kFeedTextDeadline{2000};

// Queues `text` for `ws` (a text already waiting is not queued twice) and writes what is
// queued, each text within `deadline`; a studio that takes no write in that time loses
// the connection, so the feed dials afresh. Returns once this call's text is written or
// handed to the write already running.
boost::asio::awaitable<void> sendFeedText(std::shared_ptr<FeedTexts> texts, std::shared_ptr<StudioSocket> ws,
                                          std::string text, std::chrono::milliseconds deadline = kFeedTextDeadline);

struct Feed {
  explicit Feed(std::string key) : state(std::move(key)) {}
  relay::FanFeed state;
  std::shared_ptr<StudioSocket> conn;
  std::shared_ptr<FeedTexts> texts;  // the texts of `conn`
  std::shared_ptr<boost::asio::steady_timer> idle;
  std::string format;  // a sound feed's format
};

// A sound listener's last sign of life: its session's sweep closes `out` once nothing has
// come from the listener for `FanSession::kSilence`.
struct Liveness {
  std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
  relay::Out* out = nullptr;
};

struct FanSession : std::enable_shared_from_this<FanSession> {
  std::weak_ptr<RelaySession> session;
  std::string viewer;  // `fanViewer`
  std::map<std::string, std::shared_ptr<Feed>> feeds;

  boost::asio::any_io_executor ex;

  static std::shared_ptr<FanSession> of(const std::shared_ptr<RelaySession>& s, boost::asio::any_io_executor ex);
  std::shared_ptr<Feed> feedFor(const std::string& key);
  void add(const std::shared_ptr<Feed>& f, const std::shared_ptr<relay::Sub>& s, bool replay);
  void remove(const std::shared_ptr<Feed>& f, const std::shared_ptr<relay::Sub>& s);
  void askKey(const std::shared_ptr<Feed>& f);

  // Listeners silent for this long are gone (the page pings every second). One sweep per
  // session checks them all every `kSweepEvery`, instead of a timer per listener.
  static constexpr std::chrono::seconds kSilence{90};
  static constexpr std::chrono::seconds kSweepEvery{5};
  void watch(std::weak_ptr<Liveness> l);

 private:
  void sweepLater();
  std::vector<std::weak_ptr<Liveness>> watched_;
  std::unique_ptr<boost::asio::steady_timer> sweeper_;
  bool sweeping_ = false;
};

}  // namespace rv
