// WebSocket framing for the relay's own small WebSockets (a listener's, server side, and
// a listener's control connection to the studio, client side), without I/O: the reader
// turns received bytes into messages and control frames, `frameHeader` makes the header
// that goes before a payload sent as one frame. A connection then holds only what it
// uses: a message's buffer while the message arrives, nothing between messages.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace rv::relay {

enum WsOpcode : std::uint8_t { WsText = 1, WsBinary = 2, WsClose = 8, WsPing = 9, WsPong = 10 };

// The header of one final frame carrying `length` bytes; with `mask` (client side) the
// payload must be masked with it (`wsMask`). Returns the header's length (2 to 14).
std::size_t frameHeader(std::array<std::uint8_t, 14>& out, std::uint8_t opcode, std::uint64_t length,
                        const std::uint8_t* mask = nullptr);
// The handshake's accept value for a client's Sec-WebSocket-Key: the base64 of the SHA-1
// of the key and the protocol's fixed GUID.
std::string wsAccept(std::string_view key);
// Base64 of `n` bytes (a client's Sec-WebSocket-Key from 16 random bytes).
std::string base64(const std::uint8_t* p, std::size_t n);

// XORs `n` bytes with `mask`, the first of them being payload byte `offset`.
void wsMask(std::uint8_t* p, std::size_t n, const std::uint8_t mask[4], std::uint64_t offset);

class WsReader {
 public:
  enum class Got {
    NeedMore,  // every byte given was taken
    Message,   // a whole text or binary message: `message()`, `text()`
    Ping,      // `control()` holds its payload
    Pong,
    Close,     // the peer's close frame: the connection ends
    Bad,       // a protocol fault: the connection ends
    TooBig,    // a message over the limit: the connection ends
  };

  // `peerMasks`: frames from the peer must be masked (we are the server) or must not be.
  WsReader(bool peerMasks, std::size_t messageMax) : peerMasks_(peerMasks), max_(messageMax) {}

  // Takes bytes from the front of `data` until something is complete (or all is taken).
  Got feed(std::string_view& data);

  // While a data frame's payload is due: room for up to `want` of its bytes at the end of
  // the message, for reading straight into it; then `filled` with the count read.
  std::uint64_t payloadDue() const { return inPayload_ && !control_ ? remaining_ : 0; }
  char* payloadRoom(std::size_t want);
  std::size_t roomSize() const { return room_; }
  Got filled(std::size_t n);

  std::string& message() { return msg_; }  // valid after Message; move it out
  bool text() const { return lastOpcode_ == WsText; }
  const std::string& control() const { return ctl_; }

 private:
  Got headerDone();
  Got payloadDone();
  void sizeFor(std::uint64_t len);

  bool peerMasks_;
  std::size_t max_;
  std::array<std::uint8_t, 14> hdr_{};
  std::size_t hdrHave_ = 0;
  bool inPayload_ = false;
  bool control_ = false;  // the frame in progress is a control frame
  bool fin_ = false;
  bool masked_ = false;
  std::uint8_t opcode_ = 0;
  std::uint8_t mask_[4] = {};
  std::uint64_t remaining_ = 0;
  std::uint64_t frameDone_ = 0;   // payload bytes of this frame so far (for the mask)
  std::uint8_t msgOpcode_ = 0;    // 0: no message in progress
  std::uint8_t lastOpcode_ = 0;   // of the last whole message
  std::size_t room_ = 0;
  std::string msg_;
  std::string ctl_;
};

}  // namespace rv::relay
