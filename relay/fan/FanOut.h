// `out`: the outgoing queue of one WebSocket the relay writes to (a listener's, or a sound
// listener's control connection to the studio). Feeds offer to it without ever waiting;
// its single writer drains it. Limits are in bytes queued and not yet written, so one
// slow listener only loses its own messages.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace rv::relay {

// One queued message; the bytes are shared by every out that queues them, never copied.
struct WsMsg {
  enum Kind : std::uint8_t { Text = 1, Binary = 2 };
  Kind kind = Binary;
  std::shared_ptr<const std::string> data;
  std::size_t size() const { return data ? data->size() : 0; }
};

inline WsMsg wsMsg(WsMsg::Kind kind, std::string bytes) {
  return WsMsg{kind, std::make_shared<const std::string>(std::move(bytes))};
}

constexpr std::size_t kLimitSmall = 163840;     // sound, texts, delta pictures
constexpr std::size_t kLimitKey = 1048576;      // key pictures
constexpr std::size_t kLimitReplay = 4194304;   // a newcomer's group of pictures
constexpr std::size_t kOutMaxMessages = 2000;

class Out {
 public:
  // `onClose` closes the listener's network connection; called once, outside the lock.
  explicit Out(std::function<void()> onClose = {});

  // Never waits: false when closed, over the limit while something is queued, or when
  // `maxMessages` wait already.
  bool offer(const WsMsg& m, std::size_t limit, std::size_t maxMessages = kOutMaxMessages);
  // The relay's own message (the single try of `must`): queued whenever the queue has
  // room, whatever the bytes.
  bool pushOwn(const WsMsg& m);

  // The writer's side: the next message, or none once closed and (for `drain`) empty.
  // `sent` gets how much of it already left by a direct send (see setDirect), and the
  // writer writes the rest. Finding the queue empty, the writer is idle until its next
  // message: then a message offered may leave by a direct send.
  std::optional<WsMsg> next(std::size_t* sent = nullptr);
  // After the writer has written a message it took.
  void written(std::size_t bytes);
  // Called on every change a task may wait for: a message queued (for the writer), a
  // message taken or written (room for `must`, a sender's message gone), the close.
  void setWake(std::function<void()> wake);
  // How a message can leave at once, without the writer: sends what the connection takes
  // now and returns that many bytes, `whole` telling whether it was all of it. Used while
  // the writer is idle and nothing is queued; what did not leave is queued for the writer
  // (mostly a message leaves whole, and then it costs no wake-up of the writer). Called
  // under the out's lock, so it never runs beside the writer's own writing.
  using Direct = std::function<std::size_t(const WsMsg&, bool& whole)>;
  void setDirect(Direct direct);

  // The last message: what is queued and not yet taken is dropped, `last` goes in its
  // place, nothing is queued after it, and the out closes once the writer has written it
  // (a WebSocket's close frame), leaving the connection open for its owner to end. False
  // when the out is closed or already ending.
  bool finish(const WsMsg& last);
  bool ending() const { return ending_.load(); }

  void close();
  bool closed() const { return done_.load(); }
  std::size_t queued() const { return queued_.load(); }
  std::size_t count() const;
  // Bytes ever queued and ever written: a sub compares them to know when its replay left.
  std::uint64_t totalQueued() const { return totalQueued_.load(); }
  std::uint64_t totalWritten() const { return totalWritten_.load(); }
  // Messages ever queued and ever written: a sender waits until its message has left.
  std::uint64_t messagesQueued() const { return messagesQueued_.load(); }
  std::uint64_t messagesWritten() const { return messagesWritten_.load(); }

 private:
  // A ring of queued messages, made on the first message and given back once a burst
  // has drained, so that a quiet listener holds no queue at all.
  void push(const WsMsg& m);
  WsMsg pop();
  void drop();

  mutable std::mutex mu_;  // guards the ring and wake_
  std::vector<WsMsg> ring_;
  std::size_t head_ = 0, size_ = 0;
  std::function<void()> wake_;
  Direct direct_;
  bool idle_ = false;         // the writer found nothing to do and waits
  std::size_t frontSent_ = 0;  // bytes of the first queued message already sent directly
  std::function<void()> onClose_;
  std::atomic<bool> done_{false};
  std::atomic<bool> ending_{false};
  std::atomic<std::size_t> queued_{0};
  std::atomic<std::uint64_t> totalQueued_{0};
  std::atomic<std::uint64_t> totalWritten_{0};
  std::atomic<std::uint64_t> messagesQueued_{0};
  std::atomic<std::uint64_t> messagesWritten_{0};
};

}  // namespace rv::relay
