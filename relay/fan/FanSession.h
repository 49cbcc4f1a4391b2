// A fan-out session's feeds (`feedFor`) and each feed's task, which dials the studio over
// the session's link and copies what arrives to the feed's subs. Runs at the session's
// home (its link's io context).
#pragma once
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "FanFeed.h"
#include "Relay.h"
#include "SmallWebSocket.h"

namespace rv {

// A feed's connection to the studio: the relay's own small WebSocket, client side, so a
// message is read straight into its string and nothing is held between messages.
using StudioSocket = SmallWebSocket<mux::MuxStream>;

// Dials a WebSocket to the studio at `target` over a new stream of the session's link
// (with `fanKey`, as the fan-out); 10 s for the handshake. None on failure.
boost::asio::awaitable<std::shared_ptr<StudioSocket>> dialControl(std::shared_ptr<RelaySession> session,
                                                                  std::string target, bool fanKey = false);

// A feed that hears nothing from the studio for this long is dropped and dialled again.
inline constexpr std::chrono::seconds kFeedSilence{30};

// Drops a feed's connection once it has heard nothing for `limit` since `heard`, which its
// reader sets at each frame: the timer wakes at the limit and looks again, so a message
// costs the reader only a clock read. Cancel `timer` when the connection ends.
struct FeedSilence : std::enable_shared_from_this<FeedSilence> {
  explicit FeedSilence(boost::asio::any_io_executor ex, std::chrono::milliseconds limit = kFeedSilence)
      : timer(std::move(ex)), limit(limit) {}
  void watch(std::shared_ptr<StudioSocket> ws);

  boost::asio::steady_timer timer;
  std::chrono::steady_clock::time_point heard = std::chrono::steady_clock::now();
  std::chrono::milliseconds limit;
};

// Texts for one studio connection of a feed, written one at a time in order: a text
// asked for while another is being written waits for it instead of being lost.
struct FeedTexts {
  // Rarely more than one; a vector holds no memory while empty (a deque always does).
  std::vector<std::string> queue;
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
