// A WebSocket client's framing, without I/O. The reader takes the server's bytes as they
// come, in reads of any size, and answers "need more", "malformed" or one message (text
// or binary, whole even when it came in fragments) or control frame. A frame that arrives
// whole in one read is handed out as a view into that read, copied nowhere; only a frame
// split across reads is kept (in `carry_`) until its last byte comes, and a fragmented
// message's payload (in `frag_`) until its final fragment: a listener between messages
// holds nothing but its buffers' capacity.
//
// It is strict, as a checker must be: server frames are unmasked, carry no reserved bits
// (no extension is agreed), use the shortest length encoding, control frames are final
// and at most 125 bytes, a continuation belongs to a message and a message does not start
// inside another. Anything else is malformed, and the reader stays so.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace fanload {

class FrameReader {
 public:
  enum class Got { NeedMore, Text, Binary, Ping, Pong, Close, Malformed };

  explicit FrameReader(std::size_t messageMax = 1 << 20) : max_(messageMax) {}

  // Takes bytes from the front of `in` until a message or control frame is complete (then
  // `payload()` holds it until the next call) or every byte is taken (NeedMore).
  Got next(std::string_view& in);
  std::string_view payload() const { return payload_; }

 private:
  struct Header {
    bool fin = false;
    std::uint8_t opcode = 0;
    std::size_t size = 0;  // of the header
    std::uint64_t length = 0;
  };
  enum class Parse { NeedMore, Bad, Ok };
  Parse header(std::string_view b, Header& h) const;
  // One whole frame: a message or control frame to hand out, or NeedMore when it was a
  // fragment of a message still incomplete.
  Got frame(const Header& h, std::string_view body);
  Got malformed();

  std::size_t max_;
  std::string carry_;          // a frame begun in an earlier read, header first
  std::string frag_;           // a fragmented message's payload so far
  std::uint8_t fragOpcode_ = 0;  // 0: no fragmented message in progress
  bool carryHandedOut_ = false, fragHandedOut_ = false;
  bool bad_ = false;
  std::string_view payload_;
};

// One final client frame: `opcode` and `payload` masked with `mask`, as every frame from a
// client must be.
std::string clientFrame(std::uint8_t opcode, std::string_view payload, std::uint32_t mask);

}  // namespace fanload
