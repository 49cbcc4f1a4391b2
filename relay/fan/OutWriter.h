// An `out` with its writer task: the one writer-queue of every WebSocket the relay writes
// to (a listener's, and a sound listener's control connection to the studio). The writer
// drains the queue one message at a time, each as one frame, and sleeps on the out's
// event between messages. Everything here runs on the out's executor.
#pragma once
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <chrono>
#include <functional>
#include <memory>
#include <type_traits>

#include "Event.h"
#include "FanOut.h"
#include "SmallWebSocket.h"

namespace rv {

// A WebSocket whose messages can leave without waiting (see tryWriteMessage).
template <class Ws>
struct TriesWrites : std::false_type {};
template <class Stream>
struct TriesWrites<SmallWebSocket<Stream>>
    : std::bool_constant<requires(Stream& s, std::array<boost::asio::const_buffer, 2> b,
                                  boost::system::error_code& ec) { s.trySend(b, ec); }> {};
template <class Ws>
concept CanTryWrite = TriesWrites<Ws>::value;

class OutWriter {
 public:
  // `onClose` ends the connection under the WebSocket (called once, when the out closes).
  OutWriter(boost::asio::any_io_executor ex, std::function<void()> onClose)
      : out(std::make_shared<relay::Out>(std::move(onClose))), changed_(ex) {
    out->setWake([this] { changed_.notify(); });
  }
  OutWriter(const OutWriter&) = delete;
  OutWriter& operator=(const OutWriter&) = delete;
  ~OutWriter() {
    out->setWake({});
    out->setDirect({});
  }

  // Starts the writer task; a message not taken within `deadline` closes the out (its
  // reader has stopped reading). The writer must be awaited (`finished`) before `ws` and
  // this object go.
  template <class Ws>
  void start(std::shared_ptr<Ws> ws, std::chrono::milliseconds deadline) {
    // While the writer runs, a message offered to an idle out leaves at once when its
    // connection can send that way (see Out::setDirect).
    if constexpr (CanTryWrite<Ws>) {
      out->setDirect([w = ws.get()](const relay::WsMsg& m, bool& whole) {
        boost::system::error_code ec;  // a fault shows again to the writer, which ends the out
        return tryWriteMessage(*w, m, whole, ec);
      });
    }
    boost::asio::co_spawn(changed_.executor(), run(std::move(ws), deadline), boost::asio::detached);
  }

  // `must`: the relay's own message, whatever the bytes; waits up to `wait` for room in
  // the queue, and closes the out when none comes. False when not queued.
  boost::asio::awaitable<bool> must(relay::WsMsg m, std::chrono::milliseconds wait = std::chrono::seconds(3));
  // Queues and waits until the message has been written: false when it was not.
  boost::asio::awaitable<bool> send(relay::WsMsg m);
  // `closeSoon`: what is queued gets about a second to leave, then the out closes.
  boost::asio::awaitable<void> closeSoon();
  // Returns once the writer task has ended (it ends when the out closes).
  boost::asio::awaitable<void> finished();
  // Another task's state that a task of this out waits for (`until`) has changed.
  void wake() { changed_.notify(); }
  // Returns once `done()` holds; it is checked again at every change of the out and at
  // every `wake`, so a task sharing the out needs no event of its own to be awaited.
  template <class Done>
  boost::asio::awaitable<void> until(Done done) {
    while (!done()) co_await changed_.wait();
  }

  const std::shared_ptr<relay::Out> out;

 private:
  template <class Ws>
  boost::asio::awaitable<void> run(std::shared_ptr<Ws> ws, std::chrono::milliseconds deadline);
  // Waits for the out's next change, or until `until`.
  boost::asio::awaitable<void> waitChange(std::chrono::steady_clock::time_point until);

  Event changed_;  // also tells the writer's end (`ended_`), so a writer holds one timer
  bool ended_ = false;
};

// One message as one frame: over a Beast WebSocket, and over the relay's own (where the
// kind is the frame's opcode, so a pong goes through the same queue).
template <class Ws>
boost::asio::awaitable<void> writeMessage(Ws& ws, const relay::WsMsg& m, boost::system::error_code& ec) {
  namespace net = boost::asio;
  ws.auto_fragment(false);
  ws.text(m.kind == relay::WsMsg::Text);
  co_await ws.async_write(net::buffer(*m.data), net::redirect_error(net::use_awaitable, ec));
}
template <class Stream>
boost::asio::awaitable<std::size_t> writeMessage(SmallWebSocket<Stream>& ws, const relay::WsMsg& m,
                                          boost::system::error_code& ec) {
  return ws.write(std::uint8_t(m.kind), boost::asio::buffer(*m.data), ec);
}

// The part of a message the connection takes at once (see SmallWebSocket::tryWrite):
// the bytes written, and whether that was the whole message. A Beast WebSocket sends
// nothing this way.
template <class Ws>
std::size_t tryWriteMessage(Ws&, const relay::WsMsg&, bool& whole, boost::system::error_code&) {
  whole = false;
  return 0;
}
template <class Stream>
std::size_t tryWriteMessage(SmallWebSocket<Stream>& ws, const relay::WsMsg& m, bool& whole,
                            boost::system::error_code& ec) {
  return ws.tryWrite(std::uint8_t(m.kind), boost::asio::buffer(*m.data), whole, ec);
}
// The rest of a message after tryWriteMessage wrote `done` bytes of it.
template <class Ws>
boost::asio::awaitable<void> writeMessageRest(Ws& ws, const relay::WsMsg& m, std::size_t,
                                              boost::system::error_code& ec) {
  co_await writeMessage(ws, m, ec);
}
template <class Stream>
boost::asio::awaitable<std::size_t> writeMessageRest(SmallWebSocket<Stream>& ws, const relay::WsMsg& m,
                                                     std::size_t done, boost::system::error_code& ec) {
  return ws.writeRest(std::uint8_t(m.kind), boost::asio::buffer(*m.data), done, ec);
}

// A pong for the relay's own WebSocket, queued like any message.
inline relay::WsMsg pongMsg(std::string payload) {
  return relay::wsMsg(static_cast<relay::WsMsg::Kind>(relay::WsPong), std::move(payload));
}

// The end of a listener's out: the close frame its WebSocket owes the peer goes last and
// the out closes once it is written; with none owed, the out and the connection close at
// once. After the writer's end, `lingerOut` ends the connection.
template <class Stream>
void endOut(relay::Out& o, const SmallWebSocket<Stream>& ws) {
  if (auto bye = ws.closeAnswer())
    if (o.finish(relay::wsMsg(static_cast<relay::WsMsg::Kind>(relay::WsClose), std::move(*bye)))) return;
  o.close();
}
template <class Stream>
boost::asio::awaitable<void> lingerOut(const relay::Out& o, SmallWebSocket<Stream>& ws) {
  if (o.ending()) co_await ws.linger(std::chrono::seconds(5));
}

template <class Ws>
boost::asio::awaitable<void> OutWriter::run(std::shared_ptr<Ws> ws, std::chrono::milliseconds deadline) {
  namespace net = boost::asio;
  net::steady_timer limit(changed_.executor());
  auto o = out;
  while (!o->closed()) {
    std::size_t done = 0;
    auto m = o->next(&done);
    if (!m) {
      co_await changed_.wait();
      continue;
    }
    boost::system::error_code ec;
    // Mostly the socket has room and the message leaves at once; otherwise the rest is
    // written as the socket drains, within the deadline.
    bool whole = false;
    if (done == 0) done = tryWriteMessage(*ws, *m, whole, ec);
    if (!whole && !ec) {
      limit.expires_after(deadline);
      limit.async_wait([o](boost::system::error_code e) {
        if (!e) o->close();
      });
      co_await writeMessageRest(*ws, *m, done, ec);
      limit.cancel();
    }
    o->written(m->size());
    if (ec) o->close();
  }
  o->setDirect({});
  ended_ = true;
  changed_.notify();
}

}  // namespace rv
