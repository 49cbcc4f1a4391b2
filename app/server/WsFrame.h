// The listener port's WebSocket framing: one frame read from a byte buffer without
// I/O, the reassembly of fragmented messages, and the server's own (unmasked) frames.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct WsFrame {
  bool fin = false;
  int opcode = 0;
  std::string payload;  // unmasked
};

enum class WsRead { NeedMore, Malformed, Frame };

// The largest frame a page may send; camera pictures and talk blocks fit in it.
constexpr size_t kWsMaxFrame = 61000;
// The largest message rebuilt from fragments.
constexpr size_t kWsMaxMessage = 262144;

// Reads one frame at the front of `input`. On Frame, `used` is the frame's whole size.
// A 64-bit length or a payload above maxPayload is Malformed.
WsRead readWsFrame(std::string_view input, WsFrame& frame, size_t& used,
                   size_t maxPayload = kWsMaxFrame);

// Puts fragmented messages back together and sorts out control frames.
class WsMessages {
 public:
  enum class Step { None, Message, Pong, Close, Malformed };
  // Takes one frame. Message: `opcode` and `message` hold a whole data message.
  // Pong: `message` is the payload to answer with. Close: the peer closes.
  // Malformed: the rebuilt message grew beyond kWsMaxMessage.
  Step take(WsFrame&& frame, int& opcode, std::string& message);
  bool open() const { return opcode_ != 0; }

 private:
  std::string fragments_;
  int opcode_ = 0;  // opcode of the open fragmented message; 0 = none
};

void appendWsFrameHeader(std::string& out, int opcode, uint64_t length);
std::string wsFrame(int opcode, std::string_view payload);
