/*
 * Cuts a server's byte stream into WebSocket messages and control frames, and builds the masked
 * frames a client sends. Each call parses a header, gathers the body either straight from the
 * input or in the carry buffer, and passes the whole frame on to be handed out or added to a
 * fragmented message. Buffers behind a handed-out payload are cleared only at the next call, so
 * the payload must be used or copied before then.
 */
#include "FrameReader.h"

#include <algorithm>

namespace fanload {

namespace {

constexpr std::uint8_t kContinuation = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10;

std::uint8_t byteAt(std::string_view b, std::size_t i) { return static_cast<std::uint8_t>(b[i]); }

}  // namespace

// Changes nothing in the reader, so it can be called again on the same bytes as more arrive. The
// header fields are complete only when it answers Ok.
FrameReader::Parse FrameReader::header(std::string_view b, Header& h) const {
  if (b.size() < 2) return Parse::NeedMore;
  std::uint8_t b0 = byteAt(b, 0), b1 = byteAt(b, 1);
  h.fin = b0 & 0x80;
  h.opcode = b0 & 0x0f;
  bool control = h.opcode >= 8;
  if (b0 & 0x70) return Parse::Bad;
  if (h.opcode != kContinuation && h.opcode != kText && h.opcode != kBinary && h.opcode != kClose &&
      h.opcode != kPing && h.opcode != kPong)
    return Parse::Bad;
  if (b1 & 0x80) return Parse::Bad;  // a server never masks
  std::uint8_t len7 = b1 & 0x7f;
  if (control && (!h.fin || len7 > 125)) return Parse::Bad;
  // 126 and 127 are markers for a 2-byte or 8-byte length that follows, making the header 4 or 10
  // bytes.
  h.size = len7 == 126 ? 4 : len7 == 127 ? 10 : 2;
  if (b.size() < h.size) return Parse::NeedMore;
  h.length = len7;
  if (len7 == 126) {
    h.length = std::uint64_t(byteAt(b, 2)) << 8 | byteAt(b, 3);
    // A length of 5 sent in 16 bits is refused, since it fits the 7-bit field.
    if (h.length < 126) return Parse::Bad;
  } else if (len7 == 127) {
    h.length = 0;
    for (std::size_t i = 2; i < 10; i++) h.length = h.length << 8 | byteAt(b, i);
    if (h.length >> 63 || h.length < 65536) return Parse::Bad;
  }
  if (h.opcode == kClose && h.length == 1) return Parse::Bad;  // a close code is two bytes
  // Refused from the header alone, before any of the body is stored; this also keeps the later
  // size sums small.
  if (h.length > max_) return Parse::Bad;
  return Parse::Ok;
}

FrameReader::Got FrameReader::malformed() {
  bad_ = true;
  carry_.clear();
  frag_.clear();
  return Got::Malformed;
}

// Control frames leave the fragment state alone, so a ping between "ab" and "cd" does not disturb
// the message.
FrameReader::Got FrameReader::frame(const Header& h, std::string_view body) {
  switch (h.opcode) {
    case kClose: payload_ = body; return Got::Close;
    case kPing: payload_ = body; return Got::Ping;
    case kPong: payload_ = body; return Got::Pong;
    case kContinuation:
      // The limit covers the joined message: two fragments of 600000 bytes each pass the header
      // check, but not this one.
      if (!fragOpcode_ || frag_.size() + body.size() > max_) return malformed();
      frag_.append(body);
      if (!h.fin) return Got::NeedMore;
      payload_ = frag_;
      fragHandedOut_ = true;
      // A continuation has opcode 0, so the type comes from the first fragment.
      return fragOpcode_ == kText ? Got::Text : Got::Binary;
    default:
      if (fragOpcode_) return malformed();
      if (!h.fin) {
        fragOpcode_ = h.opcode;
        frag_.assign(body);
        return Got::NeedMore;
      }
      payload_ = body;
      return h.opcode == kText ? Got::Text : Got::Binary;
  }
}

FrameReader::Got FrameReader::next(std::string_view& in) {
  if (bad_) return Got::Malformed;
  // What the last call handed out is no longer needed.
  if (carryHandedOut_) carry_.clear();
  if (fragHandedOut_) {
    frag_.clear();
    fragOpcode_ = 0;
  }
  carryHandedOut_ = fragHandedOut_ = false;
  payload_ = {};
  for (;;) {
    Header h;
    std::string_view body;
    if (carry_.empty()) {
      Parse p = header(in, h);
      if (p == Parse::Bad) return malformed();
      // The subtraction is reached only with a complete header, so it cannot wrap below zero.
      if (p == Parse::NeedMore || in.size() - h.size < h.length) {
        carry_.assign(in);
        in = {};
        return Got::NeedMore;
      }
      body = in.substr(h.size, h.length);
      in.remove_prefix(h.size + h.length);
    } else {
      // The header first (at most 14 bytes, a byte at a time), then the rest of the frame.
      Parse p;
      // Taking single bytes stops exactly at the header's end, so the carry buffer never swallows
      // part of a following frame.
      while ((p = header(carry_, h)) == Parse::NeedMore && !in.empty()) {
        carry_.push_back(in.front());
        in.remove_prefix(1);
      }
      if (p == Parse::Bad) return malformed();
      if (p == Parse::NeedMore) return Got::NeedMore;
      // For a 4112-byte payload with a 4-byte header and 1000 bytes carried, 3116 are still
      // wanted. For an empty payload it is 0, and the frame is complete at once.
      std::size_t want = h.size + h.length - carry_.size();
      std::size_t take = std::min(want, in.size());
      carry_.append(in.substr(0, take));
      in.remove_prefix(take);
      if (take < want) return Got::NeedMore;
      body = std::string_view(carry_).substr(h.size);
      carryHandedOut_ = true;
    }
    Got g = frame(h, body);
    if (g != Got::NeedMore) return g;
    // A fragment taken into `frag_`: on to the next frame.
    if (carryHandedOut_) carry_.clear();
    carryHandedOut_ = false;
  }
}

std::string clientFrame(std::uint8_t opcode, std::string_view payload, std::uint32_t mask) {
  std::string f;
  // 14 is the largest header: 2 bytes, an 8-byte length and the 4-byte mask.
  f.reserve(14 + payload.size());
  f.push_back(static_cast<char>(0x80 | opcode));
  std::uint64_t n = payload.size();
  if (n < 126) {
    f.push_back(static_cast<char>(0x80 | n));
  } else if (n < 65536) {
    f.push_back(static_cast<char>(0x80 | 126));
    for (int s = 8; s >= 0; s -= 8) f.push_back(static_cast<char>(n >> s));
  } else {
    f.push_back(static_cast<char>(0x80 | 127));
    for (int s = 56; s >= 0; s -= 8) f.push_back(static_cast<char>(n >> s));
  }
  char key[4];
  // The mask goes out high byte first: 0x11223344 becomes 11 22 33 44, and payload byte 4 uses 11
  // again.
  for (int i = 0; i < 4; i++) key[i] = static_cast<char>(mask >> (24 - 8 * i));
  f.append(key, 4);
  for (std::size_t i = 0; i < payload.size(); i++) f.push_back(static_cast<char>(payload[i] ^ key[i & 3]));
  return f;
}

}  // namespace fanload
