#include "Mux.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <span>

#include "Event.h"
#include "MuxFrame.h"

namespace rv::mux {

using rv::Event;

namespace {
using namespace std::chrono_literals;
using net::use_awaitable;
using net::redirect_error;

}  // namespace

enum class Phase { SynSent, SynReceived, Established };

// Bytes the link reader read, shared by the streams whose data they hold.
using SharedBlock = std::shared_ptr<std::uint8_t[]>;

// A stream's received bytes waiting for its reader: pieces of the link's read blocks,
// kept without a copy, or bytes copied into chunks of the stream's own.
class RecvQueue {
 public:
  std::size_t size() const { return size_; }

  void share(SharedBlock owner, std::span<const std::uint8_t> bytes) {
    pieces_.push_back(Piece{std::move(owner), bytes.data(), bytes.size(), 0});
    size_ += bytes.size();
  }

  void copy(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    if (!empty() && pieces_.back().room >= bytes.size()) {
      auto& p = pieces_.back();
      std::memcpy(const_cast<std::uint8_t*>(p.data) + p.size, bytes.data(), bytes.size());
      p.size += bytes.size();
      p.room -= bytes.size();
    } else {
      std::size_t cap = std::max<std::size_t>(bytes.size(), kOwnChunk);
      SharedBlock own(new std::uint8_t[cap]);
      std::memcpy(own.get(), bytes.data(), bytes.size());
      const std::uint8_t* data = own.get();
      pieces_.push_back(Piece{std::move(own), data, bytes.size(), cap - bytes.size()});
    }
    size_ += bytes.size();
  }

  // The first piece, or nothing.
  net::const_buffer front() const {
    if (empty()) return {};
    return {pieces_[head_].data, pieces_[head_].size};
  }

  // Appends buffers over up to `max` bytes from the front.
  void lend(std::vector<net::const_buffer>& out, std::size_t max) const {
    for (auto it = pieces_.begin() + head_; it != pieces_.end() && max > 0; ++it) {
      std::size_t n = std::min(it->size, max);
      out.emplace_back(it->data, n);
      max -= n;
    }
  }

  void drop(std::size_t n) {
    n = std::min(n, size_);
    size_ -= n;
    while (n > 0) {
      auto& p = pieces_[head_];
      std::size_t k = std::min(n, p.size);
      p.data += k;
      p.size -= k;
      n -= k;
      if (p.size == 0) popFront();
    }
  }

  // Copies from the front into `to`; returns the bytes taken.
  std::size_t take(const std::vector<net::mutable_buffer>& to) {
    std::size_t total = 0;
    auto out = to.begin();
    std::size_t outOff = 0;
    while (!empty() && out != to.end()) {
      auto& p = pieces_[head_];
      std::size_t n = std::min(p.size, out->size() - outOff);
      std::memcpy(static_cast<std::uint8_t*>(out->data()) + outOff, p.data, n);
      p.data += n;
      p.size -= n;
      outOff += n;
      total += n;
      if (p.size == 0) popFront();
      if (outOff == out->size()) {
        ++out;
        outOff = 0;
      }
    }
    size_ -= total;
    return total;
  }

 private:
  // Small pieces share a chunk of this size; a larger piece (a feed's sound block of a
  // few KiB) takes a chunk of its own size, so what waits to be read holds little more
  // than its bytes.
  static constexpr std::size_t kOwnChunk = 4 * 1024;
  struct Piece {
    SharedBlock owner;
    const std::uint8_t* data;
    std::size_t size;
    std::size_t room;  // free bytes after data+size in a chunk of the stream's own
  };
  bool empty() const { return head_ == pieces_.size(); }
  // Used-up pieces stay before head_ until the queue empties or they are the most of it.
  void popFront() {
    pieces_[head_].owner.reset();
    if (++head_ == pieces_.size()) {
      pieces_.clear();
      head_ = 0;
    } else if (head_ >= 32 && head_ * 2 >= pieces_.size()) {
      pieces_.erase(pieces_.begin(), pieces_.begin() + std::ptrdiff_t(head_));
      head_ = 0;
    }
  }

  // A vector, not a deque: most streams (a listener's control connection) hold nothing
  // most of the time, and an empty vector takes no memory where a deque takes half a KiB.
  std::vector<Piece> pieces_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

struct StreamState {
  StreamState(net::any_io_executor e, std::weak_ptr<Session> s, std::uint32_t i, Phase p)
      : ex(e), session(std::move(s)), id(i), phase(p) {}
  net::any_io_executor ex;
  std::weak_ptr<Session> session;
  std::uint32_t id;
  Phase phase;
  bool localFin = false, remoteFin = false, wasReset = false, gone = false;
  RecvQueue recv;
  std::uint32_t recvWindow = kInitialWindow;
  std::uint32_t sendWindow = kInitialWindow;
  std::vector<net::mutable_buffer> readBufs;
  std::unique_ptr<PendingOp> readOp;
  bool readOpWaitsData = false;  // readOp only waits for bytes, it takes none
  std::vector<net::const_buffer> writeBufs;
  std::unique_ptr<PendingOp> writeOp;
  bool writeOpWaitsRoom = false;  // writeOp only waits for window, it brings no bytes
  std::unique_ptr<net::steady_timer> openTimer, closeTimer;

  std::size_t buffered() const { return recv.size(); }
};

struct Session::Impl {
  struct Frame {
    std::array<std::uint8_t, kHeaderSize> hdr;
    Block payload;
    std::size_t payloadSize = 0;
    bool spareSized = false;  // a block of kMaxDataFrame bytes, kept for reuse once written
    std::unique_ptr<PendingOp> done;
    std::size_t doneBytes = 0;
    std::uint32_t streamId = 0;
  };

  Impl(net::any_io_executor ex, std::unique_ptr<LinkIo> l, Side s, Config c)
      : link(std::move(l)), side(s), cfg(std::move(c)), nextId(s == Side::Client ? 1 : 2),
        acceptWake(ex), writerWake(ex), closedEvent(ex), writeDeadline(ex), pingWait(ex), keepAliveTimer(ex), coalesceTimer(ex) {}

  std::unique_ptr<LinkIo> link;
  Side side;
  Config cfg;
  std::uint32_t nextId;
  std::map<std::uint32_t, std::shared_ptr<StreamState>> streams;
  std::deque<std::shared_ptr<StreamState>> acceptQueue;
  // Control frames (window updates, pings, resets, go-away) go ahead of data so a link
  // busy with downloads still answers its keep-alive. A stream's FIN stays behind its
  // data, or the peer would see the stream end before its last bytes.
  std::deque<Frame> ctrlQ, dataQ;
  // At most one ping answer waits: a flood of pings adds nothing to memory.
  std::optional<std::uint32_t> pingAnswer;
  // Data on streams we do not know is logged once a minute per link.
  std::optional<std::chrono::steady_clock::time_point> lastUnknownLog;
  Event acceptWake, writerWake, closedEvent;
  net::steady_timer writeDeadline;
  std::uint64_t writeGen = 0;
  net::steady_timer pingWait;
  net::steady_timer keepAliveTimer;
  // Data bytes queued in dataQ; the writer's wait for more small frames ends early once
  // a control frame or a full batch is due.
  std::size_t dataBytes = 0;
  bool coalescing = false;
  net::steady_timer coalesceTimer;
  std::chrono::steady_clock::time_point lastWrite{};
  std::uint32_t pingId = 0;
  bool pingOutstanding = false;
  bool remoteGoAway = false;
  // Data frames' blocks kept for reuse: a busy stream neither allocates nor clears a
  // buffer per frame.
  std::vector<Block> spareBlocks;

  // Read blocks the link reader left to streams that still hold pieces of them.
  std::vector<std::pair<SharedBlock, std::size_t>> heldBlocks;
  // A block of at least `n` bytes for the link reader (its size in `size`): a held one
  // its streams have let go of, or a new one.
  SharedBlock freshBlock(std::size_t n, std::size_t& size);
  // Held blocks still in use; the others go.
  std::size_t heldCount();

  // A block for `n` bytes: a spare one for a large frame, one of its own for a small one.
  Block takeBlock(std::size_t n, bool& spareSized);
  void giveBack(Frame& f);

  void log(const std::string& line) {
    if (cfg.log) cfg.log(line);
  }
};

namespace {

// Control frames queued beyond this many are answers to a peer that floods us without
// reading; dropping them costs nothing the peer is owed.
constexpr std::size_t kCtrlQueueMax = 4096;
// One write takes data frames up to this many bytes: a busy link makes fewer, larger
// writes, and a control frame still waits behind little.
constexpr std::size_t kBatchData = 4 * kMaxDataFrame;
// An idle link holds data frames for more (Config::writeCoalesce) only while they are
// fewer bytes than this: a bulk transfer fills it at once and never waits.
constexpr std::size_t kCoalesceMax = kMaxDataFrame;
// Spare blocks beyond this many (1 MiB) go back to the allocator; frames below the size
// of a spare block's use take exact blocks, so a link of small messages keeps none.
constexpr std::size_t kSpareBlocksMax = 16;
constexpr std::size_t kSpareUseMin = 16 * 1024;
// The link reader reads into blocks of this size (larger for a larger frame), at least
// kReadMin bytes at a time. A stream keeps received pieces of kShareMin bytes or more
// inside the block instead of copying them, while the link holds fewer than
// kHeldBlocksMax blocks that way. Bulk transfers come in frames of that size; a sound
// block or a message is smaller and copied, so a studio's link holds no read block and
// its reads touch only a block's first pages.
constexpr std::size_t kReadBlock = 256 * 1024;
constexpr std::size_t kReadMin = 64 * 1024;
constexpr std::size_t kShareMin = 16 * 1024;
constexpr std::size_t kHeldBlocksMax = 8;

}  // namespace

Block Session::Impl::takeBlock(std::size_t n, bool& spareSized) {
  // Never cleared: the frame's bytes are written over it.
  spareSized = n >= kSpareUseMin;
  if (!spareSized) return Block(new std::uint8_t[n]);
  if (spareBlocks.empty()) return Block(new std::uint8_t[kMaxDataFrame]);
  Block b = std::move(spareBlocks.back());
  spareBlocks.pop_back();
  return b;
}

SharedBlock Session::Impl::freshBlock(std::size_t n, std::size_t& size) {
  for (auto it = heldBlocks.begin(); it != heldBlocks.end(); ++it) {
    if (it->first.use_count() == 1 && it->second >= n) {
      SharedBlock b = std::move(it->first);
      size = it->second;
      heldBlocks.erase(it);
      return b;
    }
  }
  size = n;
  return SharedBlock(new std::uint8_t[n]);
}

std::size_t Session::Impl::heldCount() {
  std::erase_if(heldBlocks, [](const auto& b) { return b.first.use_count() == 1; });
  return heldBlocks.size();
}

void Session::Impl::giveBack(Frame& f) {
  if (f.payload && f.spareSized && spareBlocks.size() < kSpareBlocksMax) spareBlocks.push_back(std::move(f.payload));
  f.payload.reset();
}

namespace {

void send(Session::Impl& im, bool closed, FrameType type, std::uint16_t flags, std::uint32_t id, std::uint32_t length,
          Block payload = nullptr, std::size_t payloadSize = 0, bool spareSized = false,
          std::unique_ptr<PendingOp> done = nullptr, std::size_t n = 0) {
  if (closed) {
    if (done) done->complete(net::error::connection_aborted, 0);
    return;
  }
  bool data = type == FrameType::Data || (type == FrameType::WindowUpdate && (flags & FIN) && !(flags & RST));
  if (!data && !done && im.ctrlQ.size() >= kCtrlQueueMax && (flags & RST)) return;
  if (flags & RST) {
    // A reset stream's queued data would only be discarded by the peer.
    std::erase_if(im.dataQ, [&im, id](const Session::Impl::Frame& f) {
      bool drop = !f.done && f.streamId == id;
      if (drop) im.dataBytes -= f.payloadSize;
      return drop;
    });
  }
  Session::Impl::Frame f;
  f.hdr = FrameHeader{type, flags, id, length}.encode();
  f.payload = std::move(payload);
  f.payloadSize = payloadSize;
  f.spareSized = spareSized;
  f.done = std::move(done);
  f.doneBytes = n;
  f.streamId = id;
  if (data) im.dataBytes += payloadSize;
  (data ? im.dataQ : im.ctrlQ).push_back(std::move(f));
  im.writerWake.notify();
  if (im.coalescing && (!data || im.dataBytes >= kCoalesceMax)) im.coalesceTimer.cancel();
}

void failOps(StreamState& st, error_code readEc, error_code writeEc) {
  if (st.readOp) {
    auto op = std::move(st.readOp);
    op->complete(readEc, 0);
  }
  if (st.writeOp) {
    auto op = std::move(st.writeOp);
    op->complete(writeEc, 0);
  }
}

}  // namespace

// ---- stream bookkeeping, all on the session's executor ----

struct Ops {
  static void removeStream(Session& s, StreamState& st) {
    s.impl_->streams.erase(st.id);
    if (st.openTimer) st.openTimer->cancel();
    if (st.closeTimer) st.closeTimer->cancel();
  }

  static void sendWindowUpdate(Session& s, StreamState& st, std::uint16_t flags) {
    std::int64_t delta = std::int64_t(s.impl_->cfg.maxStreamWindow) - std::int64_t(st.buffered()) - st.recvWindow;
    if (delta < 0) delta = 0;
    if (delta < s.impl_->cfg.maxStreamWindow / 2 && flags == 0) return;
    st.recvWindow += std::uint32_t(delta);
    send(*s.impl_, s.closed_, FrameType::WindowUpdate, flags, st.id, std::uint32_t(delta));
  }

  static void tryRead(Session* s, StreamState& st) {
    if (!st.readOp) return;
    std::size_t want = st.readOpWaitsData ? 1 : net::buffer_size(st.readBufs);
    if (want == 0) {
      auto op = std::move(st.readOp);
      op->complete({}, 0);
      return;
    }
    if (st.buffered() > 0 && st.readOpWaitsData) {
      auto op = std::move(st.readOp);
      op->complete({}, st.buffered());
      return;
    }
    if (st.buffered() > 0) {
      std::size_t n = st.recv.take(st.readBufs);
      auto op = std::move(st.readOp);
      op->complete({}, n);
      if (s && !s->closed_ && !st.gone && !st.wasReset) sendWindowUpdate(*s, st, 0);
      return;
    }
    if (st.wasReset) {
      auto op = std::move(st.readOp);
      op->complete(net::error::connection_reset, 0);
    } else if (st.remoteFin || st.gone) {
      auto op = std::move(st.readOp);
      op->complete(net::error::eof, 0);
    }
  }

  static void tryWrite(Session* s, StreamState& st) {
    if (!st.writeOp) return;
    if (st.wasReset) {
      failOps(st, net::error::connection_reset, net::error::connection_reset);
      return;
    }
    if (st.localFin || st.gone || !s || s->closed_) {
      auto op = std::move(st.writeOp);
      op->complete(net::error::broken_pipe, 0);
      return;
    }
    std::size_t total = st.writeOpWaitsRoom ? kMaxDataFrame : net::buffer_size(st.writeBufs);
    if (total == 0) {
      auto op = std::move(st.writeOp);
      op->complete({}, 0);
      return;
    }
    if (st.sendWindow == 0) return;  // wait for the peer's window update
    if (st.writeOpWaitsRoom) {
      st.writeOpWaitsRoom = false;
      auto op = std::move(st.writeOp);
      op->complete({}, st.sendWindow);
      return;
    }
    std::size_t n = std::min<std::size_t>({total, st.sendWindow, s->impl_->cfg.maxStreamWindow, kMaxDataFrame});
    bool spareSized = false;
    Block payload = s->impl_->takeBlock(n, spareSized);
    net::buffer_copy(net::buffer(payload.get(), n), st.writeBufs);
    st.sendWindow -= std::uint32_t(n);
    st.writeBufs.clear();
    // The write is done once its frame is queued: the window bounds what a stream can
    // queue, and the caller reads its next piece while the link writes this one.
    send(*s->impl_, s->closed_, FrameType::Data, 0, st.id, std::uint32_t(n), std::move(payload), n, spareSized);
    auto op = std::move(st.writeOp);
    op->complete({}, n);
  }

  static void processFlags(Session& s, const std::shared_ptr<StreamState>& st, std::uint16_t flags) {
    if ((flags & ACK) && st->phase == Phase::SynSent) {
      st->phase = Phase::Established;
      // The open is answered: its timer goes (its wait ends as cancelled), so a stream
      // that lives long, as a listener's control connection does, holds no timer.
      st->openTimer.reset();
    }
    if (flags & FIN) {
      st->remoteFin = true;
      if (st->localFin) removeStream(s, *st);
      tryRead(&s, *st);
    }
    if (flags & RST) {
      st->wasReset = true;
      removeStream(s, *st);
      failOps(*st, net::error::connection_reset, net::error::connection_reset);
    }
  }

  static bool incomingStream(Session& s, std::uint32_t id) {
    auto& im = *s.impl_;
    bool oddFromPeer = im.side == Session::Side::Server;
    if (id == 0 || bool(id & 1) != oddFromPeer || im.streams.count(id)) {
      im.log("[ERR] yamux: duplicate stream declared");
      send(im, s.closed_, FrameType::GoAway, 0, 0, std::uint32_t(GoAwayCode::ProtocolError));
      s.close("protocol error");
      return false;
    }
    if (!im.cfg.acceptStreams) {
      send(im, s.closed_, FrameType::WindowUpdate, RST, id, 0);
      return false;
    }
    if (im.acceptQueue.size() >= im.cfg.acceptBacklog) {
      im.log("[WARN] yamux: backlog exceeded, forcing connection reset");
      send(im, s.closed_, FrameType::WindowUpdate, RST, id, 0);
      return false;
    }
    auto st = std::make_shared<StreamState>(s.ex_, s.weak_from_this(), id, Phase::SynReceived);
    im.streams.emplace(id, st);
    im.acceptQueue.push_back(st);
    im.acceptWake.notify();
    return true;
  }

  static void handleStreamFrame(Session& s, const FrameHeader& h, std::span<const std::uint8_t> payload,
                                const SharedBlock& owner) {
    auto& im = *s.impl_;
    if ((h.flags & SYN) && !incomingStream(s, h.streamId)) return;
    auto it = im.streams.find(h.streamId);
    if (it == im.streams.end()) {
      if (h.type == FrameType::Data && h.length > 0) {
        auto now = std::chrono::steady_clock::now();
        if (!im.lastUnknownLog || now - *im.lastUnknownLog >= std::chrono::minutes(1)) {
          im.lastUnknownLog = now;
          im.log("[WARN] yamux: Discarding data for stream: " + std::to_string(h.streamId));
        }
      }
      return;
    }
    auto st = it->second;
    if (h.type == FrameType::WindowUpdate) {
      processFlags(s, st, h.flags);
      st->sendWindow += h.length;
      tryWrite(&s, *st);
      return;
    }
    if (h.length > st->recvWindow) {
      im.log("[ERR] yamux: receive window exceeded (stream: " + std::to_string(h.streamId) +
             ", remain: " + std::to_string(st->recvWindow) + ", recv: " + std::to_string(h.length) + ")");
      send(im, s.closed_, FrameType::GoAway, 0, 0, std::uint32_t(GoAwayCode::ProtocolError));
      s.close("protocol error");
      return;
    }
    st->recvWindow -= h.length;
    // A reader already waiting takes the data straight from the frame: one copy fewer.
    if (st->readOp && !st->readOpWaitsData && st->buffered() == 0 && !payload.empty() &&
        net::buffer_size(st->readBufs) > 0) {
      std::size_t n = net::buffer_copy(st->readBufs, net::buffer(payload.data(), payload.size()));
      payload = payload.subspan(n);
      auto op = std::move(st->readOp);
      op->complete({}, n);
    }
    if (!payload.empty()) {
      // Large pieces stay in the link's block while few blocks are held; the rest is copied,
      // so small pieces cannot hold many blocks.
      if (owner && payload.size() >= kShareMin && im.heldCount() < kHeldBlocksMax)
        st->recv.share(owner, payload);
      else
        st->recv.copy(payload);
    }
    if (!st->readOp) sendWindowUpdate(s, *st, 0);
    tryRead(&s, *st);
    processFlags(s, st, h.flags);
  }

  static void handleFrame(Session& s, const FrameHeader& h, std::span<const std::uint8_t> payload,
                          const SharedBlock& owner) {
    auto& im = *s.impl_;
    switch (h.type) {
      case FrameType::Data:
      case FrameType::WindowUpdate:
        handleStreamFrame(s, h, payload, owner);
        break;
      case FrameType::Ping:
        if (h.flags & SYN) {
          im.pingAnswer = h.length;
          im.writerWake.notify();
          if (im.coalescing) im.coalesceTimer.cancel();
        } else if ((h.flags & ACK) && im.pingOutstanding && h.length == im.pingId) {
          im.pingOutstanding = false;
          im.pingWait.cancel();
        }
        break;
      case FrameType::GoAway:
        im.remoteGoAway = true;
        if (h.length == std::uint32_t(GoAwayCode::ProtocolError)) {
          im.log("[ERR] yamux: received protocol error go away");
          s.close("remote protocol error");
        } else if (h.length == std::uint32_t(GoAwayCode::InternalError)) {
          im.log("[ERR] yamux: received internal error go away");
          s.close("remote internal error");
        }
        break;
    }
  }

  static net::awaitable<void> reader(std::shared_ptr<Session> self) {
    auto& im = *self->impl_;
    std::size_t size = kReadBlock, begin = 0, end = 0;
    SharedBlock block(new std::uint8_t[size]);
    for (;;) {
      for (;;) {
        auto r = readFrame(std::span(block.get() + begin, end - begin), im.cfg.maxStreamWindow);
        if (r.status == ReadStatus::NeedMore) break;
        if (r.status == ReadStatus::Malformed) {
          im.log("[ERR] yamux: Invalid frame received");
          send(im, self->closed_, FrameType::GoAway, 0, 0, std::uint32_t(GoAwayCode::ProtocolError));
          self->close("protocol error");
          co_return;
        }
        handleFrame(*self, r.header, r.payload, block);
        begin += r.consumed;
        if (self->closed_) co_return;
      }
      // Streams may hold pieces of the block before `begin`: then it is left to them and
      // the unread rest moves to another block.
      bool held = block.use_count() > 1;
      if (begin == end && !held) begin = end = 0;
      std::size_t frame = kHeaderSize;
      if (end - begin >= kHeaderSize) {
        auto h = readFrame(std::span(block.get() + begin, kHeaderSize), im.cfg.maxStreamWindow).header;
        if (h.type == FrameType::Data) frame += h.length;
      }
      if (size - end < kReadMin || size - begin < frame) {
        std::size_t want = std::max(kReadBlock, frame + kReadMin);
        if (!held && size >= want) {
          std::memmove(block.get(), block.get() + begin, end - begin);
        } else {
          std::size_t newSize = 0;
          SharedBlock next = im.freshBlock(want, newSize);
          std::memcpy(next.get(), block.get() + begin, end - begin);
          if (held) im.heldBlocks.emplace_back(std::move(block), size);
          block = std::move(next);
          size = newSize;
        }
        end -= begin;
        begin = 0;
      }
      error_code ec;
      std::size_t n = co_await im.link->readSome(net::buffer(block.get() + end, size - end), ec);
      if (ec) {
        if (!self->closed_) {
          if (ec != net::error::eof) im.log("[ERR] yamux: Failed to read header: " + ec.message());
          self->close(ec == net::error::eof ? "EOF" : ec.message());
        }
        co_return;
      }
      end += n;
    }
  }

  // Takes the next write: the waiting ping answer and control frames first, then data
  // frames up to a small total, so a write's deadline bounds the time of a few frames,
  // not of a queue.
  static void nextBatch(Session::Impl& im, std::vector<Session::Impl::Frame>& batch) {
    if (im.pingAnswer) {
      Session::Impl::Frame f;
      f.hdr = FrameHeader{FrameType::Ping, ACK, 0, *im.pingAnswer}.encode();
      im.pingAnswer.reset();
      batch.push_back(std::move(f));
    }
    while (!im.ctrlQ.empty() && batch.size() < 64) {
      batch.push_back(std::move(im.ctrlQ.front()));
      im.ctrlQ.pop_front();
    }
    std::size_t dataBytes = 0;
    while (!im.dataQ.empty() && batch.size() < 64 && dataBytes < kBatchData) {
      dataBytes += im.dataQ.front().payloadSize;
      im.dataBytes -= im.dataQ.front().payloadSize;
      batch.push_back(std::move(im.dataQ.front()));
      im.dataQ.pop_front();
    }
  }

  static net::awaitable<void> writer(std::shared_ptr<Session> self) {
    auto& im = *self->impl_;
    std::vector<Session::Impl::Frame> batch;
    std::vector<net::const_buffer> bufs;
    while (!self->closed_) {
      if (im.ctrlQ.empty() && im.dataQ.empty() && !im.pingAnswer) {
        co_await im.writerWake.wait();
        // Only a link that wrote no data for a while waits: one that did a moment ago is
        // carrying a transfer, whose next frames must not wait on a peer waiting for them.
        if (!self->closed_ && im.cfg.writeCoalesce.count() > 0 && im.ctrlQ.empty() && !im.pingAnswer &&
            im.dataBytes < kCoalesceMax && std::chrono::steady_clock::now() - im.lastWrite >= im.cfg.writeCoalesce) {
          im.coalescing = true;
          im.coalesceTimer.expires_after(im.cfg.writeCoalesce);
          error_code ec;
          co_await im.coalesceTimer.async_wait(redirect_error(use_awaitable, ec));
          im.coalescing = false;
        }
        continue;
      }
      batch.clear();
      bufs.clear();
      nextBatch(im, batch);
      for (auto& f : batch) {
        bufs.push_back(net::buffer(f.hdr));
        if (f.payloadSize > 0) bufs.push_back(net::buffer(f.payload.get(), f.payloadSize));
      }
      std::uint64_t gen = ++im.writeGen;
      im.writeDeadline.expires_after(im.cfg.writeTimeout);
      im.writeDeadline.async_wait([w = self->weak_from_this(), gen](error_code ec) {
        auto s = w.lock();
        if (ec || !s || s->impl_->writeGen != gen || s->closed_) return;
        s->impl_->log("[ERR] yamux: Failed to write to connection: i/o timeout");
        s->close("write timed out");
      });
      error_code ec;
      co_await im.link->writeAll(bufs, ec);
      if (std::any_of(batch.begin(), batch.end(), [](const auto& f) { return f.payloadSize > 0; }))
        im.lastWrite = std::chrono::steady_clock::now();
      ++im.writeGen;
      im.writeDeadline.cancel();
      for (auto& f : batch) {
        if (f.done) f.done->complete(ec, ec ? 0 : f.doneBytes);
        im.giveBack(f);
      }
      if (ec) {
        if (!self->closed_) {
          im.log("[ERR] yamux: Failed to write frames: " + ec.message());
          self->close("write failed: " + ec.message());
        }
        break;
      }
    }
  }

  static net::awaitable<void> keepAlive(std::shared_ptr<Session> self) {
    auto& im = *self->impl_;
    while (!self->closed_) {
      im.keepAliveTimer.expires_after(im.cfg.keepAliveInterval);
      error_code ec;
      co_await im.keepAliveTimer.async_wait(redirect_error(use_awaitable, ec));
      if (self->closed_) break;
      im.pingOutstanding = true;
      ++im.pingId;
      send(im, self->closed_, FrameType::Ping, SYN, 0, im.pingId);
      im.pingWait.expires_after(im.cfg.writeTimeout);
      co_await im.pingWait.async_wait(redirect_error(use_awaitable, ec));
      if (self->closed_) break;
      if (im.pingOutstanding) {
        im.log("[ERR] yamux: keepalive failed: i/o deadline reached");
        self->close("keepalive failed");
        break;
      }
    }
  }
};

namespace {

void spawn(net::any_io_executor ex, net::awaitable<void> task) {
  net::co_spawn(ex, std::move(task), [](std::exception_ptr e) {
    // Tasks report errors by value; an exception here is a bug, not a link event.
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        std::fprintf(stderr, "[ERR] yamux: task failed: %s\n", x.what());
      }
    }
  });
}

}  // namespace

// ---- Session ----

Session::Session(net::any_io_executor ex, std::unique_ptr<LinkIo> link, Side side, Config config)
    : ex_(ex), impl_(std::make_unique<Impl>(ex, std::move(link), side, std::move(config))) {}

Session::~Session() = default;

std::shared_ptr<Session> Session::start(net::any_io_executor ex, std::unique_ptr<LinkIo> link, Side side,
                                        Config config) {
  std::shared_ptr<Session> s(new Session(ex, std::move(link), side, std::move(config)));
  spawn(ex, Ops::reader(s));
  spawn(ex, Ops::writer(s));
  if (s->impl_->cfg.keepAlive) spawn(ex, Ops::keepAlive(s));
  return s;
}

MuxStream Session::open() {
  auto& im = *impl_;
  if (closed_ || im.remoteGoAway) return {};
  std::uint32_t id = im.nextId;
  im.nextId += 2;
  auto st = std::make_shared<StreamState>(ex_, weak_from_this(), id, Phase::SynSent);
  im.streams.emplace(id, st);
  Ops::sendWindowUpdate(*this, *st, SYN);
  st->openTimer = std::make_unique<net::steady_timer>(ex_, im.cfg.streamOpenTimeout);
  st->openTimer->async_wait([w = weak_from_this(), ws = std::weak_ptr<StreamState>(st)](error_code ec) {
    auto s = w.lock();
    auto st = ws.lock();
    if (ec || !s || !st || s->closed_ || st->phase != Phase::SynSent || st->gone || st->wasReset) return;
    s->impl_->log("[ERR] yamux: aborted stream open: i/o deadline reached");
    s->close("stream open timed out");
  });
  return MuxStream(st);
}

net::awaitable<std::optional<MuxStream>> Session::accept() {
  auto self = shared_from_this();
  auto& im = *impl_;
  for (;;) {
    if (closed_) co_return std::nullopt;
    if (!im.acceptQueue.empty()) {
      auto st = im.acceptQueue.front();
      im.acceptQueue.pop_front();
      if (st->wasReset || st->gone) continue;
      st->phase = Phase::Established;
      Ops::sendWindowUpdate(*this, *st, ACK);
      co_return MuxStream(st);
    }
    co_await im.acceptWake.wait();
  }
}

net::awaitable<void> Session::waitClosed() {
  auto self = shared_from_this();
  while (!closed_) co_await impl_->closedEvent.wait();
}

void Session::close(std::string reason) {
  if (closed_) return;
  closed_ = true;
  closeReason_ = std::move(reason);
  auto& im = *impl_;
  im.link->close();
  auto streams = std::move(im.streams);
  im.streams.clear();
  for (auto& [id, st] : streams) {
    st->gone = true;
    if (st->openTimer) st->openTimer->cancel();
    if (st->closeTimer) st->closeTimer->cancel();
    Ops::tryRead(this, *st);
    if (st->writeOp) {
      auto op = std::move(st->writeOp);
      op->complete(net::error::connection_aborted, 0);
    }
  }
  im.acceptQueue.clear();
  for (auto* q : {&im.ctrlQ, &im.dataQ}) {
    for (auto& f : *q)
      if (f.done) f.done->complete(net::error::connection_aborted, 0);
    q->clear();
  }
  im.dataBytes = 0;
  im.coalesceTimer.cancel();
  im.pingAnswer.reset();
  im.keepAliveTimer.cancel();
  im.pingWait.cancel();
  im.writeDeadline.cancel();
  im.acceptWake.notify();
  im.writerWake.notify();
  im.closedEvent.notify();
}

std::size_t Session::streamCount() const { return impl_->streams.size(); }
std::size_t Session::queuedFrames() const {
  return impl_->ctrlQ.size() + impl_->dataQ.size() + (impl_->pingAnswer ? 1 : 0);
}

// ---- MuxStream ----

MuxStream::MuxStream(std::shared_ptr<StreamState> st) : st_(std::move(st)) {}
MuxStream::MuxStream(MuxStream&& o) noexcept : st_(std::move(o.st_)) {}
MuxStream& MuxStream::operator=(MuxStream&& o) noexcept {
  if (this != &o) {
    close();
    st_ = std::move(o.st_);
  }
  return *this;
}
MuxStream::~MuxStream() { close(); }

MuxStream::executor_type MuxStream::get_executor() const { return st_->ex; }
std::uint32_t MuxStream::id() const { return st_ ? st_->id : 0; }

void MuxStream::startRead(std::span<const net::mutable_buffer> bufs, std::unique_ptr<PendingOp> op) {
  if (!st_) return op->complete(net::error::bad_descriptor, 0);
  if (st_->readOp) return op->complete(net::error::in_progress, 0);
  st_->readBufs.assign(bufs.begin(), bufs.end());
  st_->readOp = std::move(op);
  st_->readOpWaitsData = false;
  auto s = st_->session.lock();
  Ops::tryRead(s.get(), *st_);
}

void MuxStream::startWrite(std::span<const net::const_buffer> bufs, std::unique_ptr<PendingOp> op) {
  if (!st_) return op->complete(net::error::bad_descriptor, 0);
  if (st_->writeOp) return op->complete(net::error::in_progress, 0);
  st_->writeBufs.assign(bufs.begin(), bufs.end());
  st_->writeOp = std::move(op);
  st_->writeOpWaitsRoom = false;
  auto s = st_->session.lock();
  Ops::tryWrite(s.get(), *st_);
}

void MuxStream::startWaitData(std::unique_ptr<PendingOp> op) {
  if (!st_) return op->complete(net::error::bad_descriptor, 0);
  if (st_->readOp) return op->complete(net::error::in_progress, 0);
  st_->readBufs.clear();
  st_->readOp = std::move(op);
  st_->readOpWaitsData = true;
  auto s = st_->session.lock();
  Ops::tryRead(s.get(), *st_);
}

std::vector<net::const_buffer> MuxStream::data(std::size_t max) const {
  std::vector<net::const_buffer> out;
  if (st_) st_->recv.lend(out, max);
  return out;
}

net::const_buffer MuxStream::front() const { return st_ ? st_->recv.front() : net::const_buffer(); }

void MuxStream::consume(std::size_t n) {
  if (!st_) return;
  auto& st = *st_;
  st.recv.drop(n);
  auto s = st.session.lock();
  if (s && !s->closed_ && !st.gone && !st.wasReset) Ops::sendWindowUpdate(*s, st, 0);
}

void MuxStream::startWaitRoom(std::unique_ptr<PendingOp> op) {
  if (!st_) return op->complete(net::error::bad_descriptor, 0);
  if (st_->writeOp) return op->complete(net::error::in_progress, 0);
  st_->writeBufs.clear();
  st_->writeOp = std::move(op);
  st_->writeOpWaitsRoom = true;
  auto s = st_->session.lock();
  Ops::tryWrite(s.get(), *st_);
}

Block MuxStream::takeBlock() {
  auto s = st_ ? st_->session.lock() : nullptr;
  if (!s) return Block(new std::uint8_t[kMaxDataFrame]);
  bool spareSized = false;
  return s->impl_->takeBlock(kMaxDataFrame, spareSized);
}

bool MuxStream::sendBlock(Block block, std::size_t n) {
  if (!st_) return false;
  auto& st = *st_;
  auto s = st.session.lock();
  if (st.localFin || st.wasReset || st.gone || !s || s->closed_ || st.writeOp) return false;
  if (n == 0 || n > kMaxDataFrame || n > st.sendWindow) return false;
  st.sendWindow -= std::uint32_t(n);
  send(*s->impl_, false, FrameType::Data, 0, st.id, std::uint32_t(n), std::move(block), n, true);
  return true;
}

void MuxStream::close() {
  if (!st_) return;
  auto& st = *st_;
  auto s = st.session.lock();
  if (st.localFin || st.wasReset || st.gone || !s || s->closed_) return;
  st.localFin = true;
  if (st.writeOp) {
    auto op = std::move(st.writeOp);
    op->complete(net::error::broken_pipe, 0);
  }
  send(*s->impl_, s->closed_, FrameType::WindowUpdate, FIN, st.id, 0);
  if (st.remoteFin) {
    Ops::removeStream(*s, st);
    return;
  }
  // A peer that never answers our FIN has its stream reset after the close time-out.
  st.closeTimer = std::make_unique<net::steady_timer>(st.ex, s->impl_->cfg.streamCloseTimeout);
  st.closeTimer->async_wait([w = std::weak_ptr<Session>(s), ws = std::weak_ptr<StreamState>(st_)](error_code ec) {
    auto s = w.lock();
    auto st = ws.lock();
    if (ec || !s || !st || s->closed_ || st->remoteFin || st->wasReset) return;
    send(*s->impl_, s->closed_, FrameType::WindowUpdate, RST, st->id, 0);
    st->wasReset = true;
    Ops::removeStream(*s, *st);
    failOps(*st, net::error::connection_reset, net::error::connection_reset);
  });
}

void MuxStream::reset() {
  if (!st_) return;
  auto& st = *st_;
  auto s = st.session.lock();
  if (st.wasReset || st.gone || !s || s->closed_) return;
  bool open = s->impl_->streams.count(st.id) > 0;
  st.wasReset = true;
  if (open) {
    send(*s->impl_, s->closed_, FrameType::WindowUpdate, RST, st.id, 0);
    Ops::removeStream(*s, st);
  }
  failOps(st, net::error::connection_reset, net::error::connection_reset);
}

void teardown(boost::beast::role_type, MuxStream& s, error_code& ec) {
  s.close();
  ec = {};
}

}  // namespace rv::mux
