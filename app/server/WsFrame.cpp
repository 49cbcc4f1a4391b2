/*
 * Turns a byte stream into whole WebSocket messages and builds the frames sent back. readWsFrame
 * cuts one unmasked frame off the front of the buffer, and WsMessages::take joins such frames into
 * messages. Between calls only the open fragmented message is kept, so frames must be passed in
 * arrival order. For output, wsFrame puts the header from appendWsFrameHeader before the payload.
 */
#include "WsFrame.h"

WsRead readWsFrame(std::string_view input, WsFrame& frame, size_t& used, size_t maxPayload) {
  if (input.size() < 2) return WsRead::NeedMore;
  auto b0 = static_cast<uint8_t>(input[0]);
  auto b1 = static_cast<uint8_t>(input[1]);
  size_t field = b1 & 0x7F;
  size_t header = 2;
  size_t length = field;
  if (field == 127) return WsRead::Malformed;
  if (field == 126) {
    if (input.size() < 4) return WsRead::NeedMore;
    length = (size_t(static_cast<uint8_t>(input[2])) << 8) | static_cast<uint8_t>(input[3]);
    // Checked before waiting for the payload, so a length that is too large is refused at once
    // instead of being buffered.
    if (length > maxPayload) return WsRead::Malformed;
    header = 4;
  }
  bool masked = (b1 & 0x80) != 0;
  size_t maskAt = header;
  if (masked) header += 4;
  // NeedMore leaves `frame` and `used` untouched; the call is repeated with the same bytes plus
  // newer ones.
  if (input.size() < header + length) return WsRead::NeedMore;

  frame.fin = (b0 & 0x80) != 0;
  frame.opcode = b0 & 0x0F;
  frame.payload.assign(input.data() + header, length);
  if (masked) {
    const char* mask = input.data() + maskAt;
    // The four mask bytes repeat along the payload: byte 5 uses mask byte 1.
    for (size_t i = 0; i < length; ++i) frame.payload[i] ^= mask[i & 3];
  }
  used = header + length;
  return WsRead::Frame;
}

WsMessages::Step WsMessages::take(WsFrame&& frame, int& opcode, std::string& message) {
  if (frame.opcode >= 8) {  // control frames, whatever their FIN bit says
    if (frame.opcode == 9) {
      message = std::move(frame.payload);
      return Step::Pong;
    }
    return frame.opcode == 8 ? Step::Close : Step::None;
  }
  if (!frame.fin) {
    if (frame.opcode == 0) {
      if (opcode_ == 0) return Step::None;  // a continuation with nothing open
      fragments_ += frame.payload;
    } else {
      opcode_ = frame.opcode;  // a second opening frame replaces the unfinished one
      fragments_ = std::move(frame.payload);
    }
    return fragments_.size() > kWsMaxMessage ? Step::Malformed : Step::None;
  }
  if (frame.opcode == 0) {
    if (opcode_ == 0) return Step::None;
    fragments_ += frame.payload;
    if (fragments_.size() > kWsMaxMessage) return Step::Malformed;
    opcode = opcode_;
    message = std::move(fragments_);
    // A moved-from string has unspecified contents, so it is emptied before the next message.
    fragments_.clear();
    opcode_ = 0;
    return Step::Message;
  }
  opcode = frame.opcode;  // whole in one frame; an open fragmented message stays open
  message = std::move(frame.payload);
  return Step::Message;
}

void appendWsFrameHeader(std::string& out, int opcode, uint64_t length) {
  out += static_cast<char>(0x80 | (opcode & 0x0F));
  if (length <= 125) {
    out += static_cast<char>(length);
  } else if (length <= 65535) {
    out += static_cast<char>(126);
    out += static_cast<char>((length >> 8) & 0xFF);
    out += static_cast<char>(length & 0xFF);
  } else {
    out += static_cast<char>(127);
    // Most significant byte first, as the 16-bit form above.
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((length >> shift) & 0xFF);
  }
}

std::string wsFrame(int opcode, std::string_view payload) {
  std::string out;
  // The longest header is 2 bytes plus an 8-byte length.
  out.reserve(payload.size() + 10);
  appendWsFrameHeader(out, opcode, payload.size());
  out += payload;
  return out;
}
