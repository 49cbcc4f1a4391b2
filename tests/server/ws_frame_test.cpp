// The WebSocket frame reader, the reassembly of fragments and the server's frames.
#include "WsFrame.h"

#include <gtest/gtest.h>

namespace {

// Builds a frame as a client would send it. b0 is the raw first byte, FIN bit plus opcode: 0x81 is
// a whole text frame, 0x01 the start of a fragmented one. lengthForm forces a longer length field
// than the payload needs. The automatic choice stops at the 16-bit form, so payloads must stay
// within 65535 bytes.
std::string clientFrame(int b0, const std::string& payload, bool masked,
                        int lengthForm = 0 /* 0 auto, 16 or 64 */) {
  std::string f;
  f += static_cast<char>(b0);
  char m = masked ? char(0x80) : 0;
  size_t n = payload.size();
  if (lengthForm == 64) {
    f += static_cast<char>(m | 127);
    // Big-endian, highest byte first. The cast matters where size_t has 32 bits, as a shift by 56
    // would be undefined there.
    for (int s = 56; s >= 0; s -= 8) f += static_cast<char>((uint64_t(n) >> s) & 0xFF);
  } else if (lengthForm == 16 || n > 125) {
    f += static_cast<char>(m | 126);
    f += static_cast<char>((n >> 8) & 0xFF);
    f += static_cast<char>(n & 0xFF);
  } else {
    f += static_cast<char>(m | n);
  }
  const char mask[4] = {0x11, 0x22, 0x33, 0x44};
  if (masked) f.append(mask, 4);
  for (size_t i = 0; i < n; ++i) f += masked ? static_cast<char>(payload[i] ^ mask[i % 4]) : payload[i];
  return f;
}

// opcode, fin and payloadSize are compared only when the result is Frame; in other rows they are
// fillers.
struct ReadCase {
  const char* name;
  std::string bytes;
  WsRead result;
  int opcode;
  bool fin;
  size_t payloadSize;
};

// NeedMore means the bytes so far could still become a frame; Malformed means that no further
// bytes can help. The 64-bit length form is refused even for three bytes of payload. In the cut
// payload row the full frame has 2 + 4 + 5 = 11 bytes, so 9 bytes leave two missing.
TEST(WsFrameRead, Table) {
  std::string big(61000, 'x');
  const ReadCase cases[] = {
      {"empty", "", WsRead::NeedMore, 0, false, 0},
      {"one byte", "\x81", WsRead::NeedMore, 0, false, 0},
      {"masked text", clientFrame(0x81, "hello", true), WsRead::Frame, 1, true, 5},
      {"unmasked binary", clientFrame(0x82, "TALK", false), WsRead::Frame, 2, true, 4},
      {"16-bit length", clientFrame(0x81, std::string(300, 'a'), true), WsRead::Frame, 1, true, 300},
      {"16-bit form of a short length", clientFrame(0x81, "ab", true, 16), WsRead::Frame, 1, true, 2},
      {"exactly 61000", clientFrame(0x82, big, true), WsRead::Frame, 2, true, 61000},
      {"61001 is too long", clientFrame(0x82, big + "y", true), WsRead::Malformed, 0, false, 0},
      {"64-bit length", clientFrame(0x82, "abc", true, 64), WsRead::Malformed, 0, false, 0},
      {"16-bit header cut", std::string("\x81\xFE\x01", 3), WsRead::NeedMore, 0, false, 0},
      {"mask cut", std::string("\x81\x85\x11\x22", 4), WsRead::NeedMore, 0, false, 0},
      {"payload cut", clientFrame(0x81, "hello", true).substr(0, 9), WsRead::NeedMore, 0, false, 0},
      {"fragment start", clientFrame(0x01, "par", true), WsRead::Frame, 1, false, 3},
      {"ping", clientFrame(0x89, "p", true), WsRead::Frame, 9, true, 1},
  };
  for (const auto& c : cases) {
    WsFrame f;
    size_t used = 0;
    WsRead r = readWsFrame(c.bytes, f, used);
    EXPECT_EQ(r, c.result) << c.name;
    if (r != WsRead::Frame) continue;
    EXPECT_EQ(used, c.bytes.size()) << c.name;
    EXPECT_EQ(f.opcode, c.opcode) << c.name;
    EXPECT_EQ(f.fin, c.fin) << c.name;
    EXPECT_EQ(f.payload.size(), c.payloadSize) << c.name;
  }
  WsFrame f;
  size_t used = 0;
  // Bytes of a following frame may already be in the buffer. used covers just the first one, 2
  // header, 4 mask and 5 payload bytes, so the caller knows where the next begins.
  ASSERT_EQ(readWsFrame(clientFrame(0x81, "hello", true) + "more", f, used), WsRead::Frame);
  EXPECT_EQ(f.payload, "hello");  // unmasked
  EXPECT_EQ(used, 11u);
}

struct Fed {
  WsMessages::Step step;
  int opcode = 0;
  std::string message;
};

// Wraps one take() call so that the step and both outputs can be checked together.
Fed feed(WsMessages& m, bool fin, int opcode, std::string payload) {
  Fed r;
  r.step = m.take(WsFrame{fin, opcode, std::move(payload)}, r.opcode, r.message);
  return r;
}

TEST(WsMessagesTake, FragmentsAndControlFrames) {
  using Step = WsMessages::Step;
  WsMessages m;
  // Opens a text message that stays unfinished through the ping and the whole binary frame below.
  EXPECT_EQ(feed(m, false, 1, "{\"type\":").step, Step::None);
  // A ping in the middle of a fragmented message is answered at once.
  Fed ping = feed(m, true, 9, "p1");
  EXPECT_EQ(ping.step, Step::Pong);
  EXPECT_EQ(ping.message, "p1");
  EXPECT_EQ(feed(m, false, 0, "\"chat\"").step, Step::None);
  // A whole data frame is dispatched while the fragmented one stays open.
  Fed whole = feed(m, true, 2, "TALK");
  EXPECT_EQ(whole.step, Step::Message);
  EXPECT_EQ(whole.opcode, 2);
  EXPECT_TRUE(m.open());
  Fed done = feed(m, true, 0, "}");
  EXPECT_EQ(done.step, Step::Message);
  // Continuations carry opcode 0, so the finished message reports the opcode of its opening frame.
  EXPECT_EQ(done.opcode, 1);
  EXPECT_EQ(done.message, "{\"type\":\"chat\"}");
  EXPECT_FALSE(m.open());

  // A final continuation with nothing open is ignored; so is a middle one.
  EXPECT_EQ(feed(m, true, 0, "x").step, Step::None);
  EXPECT_EQ(feed(m, false, 0, "x").step, Step::None);
  // A second opening frame replaces the unfinished message.
  feed(m, false, 1, "old");
  feed(m, false, 2, "new");
  Fed replaced = feed(m, true, 0, "!");
  // Both the opcode and the text come from the second opening; nothing of "old" remains.
  EXPECT_EQ(replaced.opcode, 2);
  EXPECT_EQ(replaced.message, "new!");

  EXPECT_EQ(feed(m, true, 8, "").step, Step::Close);
  EXPECT_EQ(feed(m, false, 8, "").step, Step::Close);  // control frames whatever FIN says
  EXPECT_EQ(feed(m, true, 10, "").step, Step::None);   // unsolicited pong
  EXPECT_EQ(feed(m, true, 11, "").step, Step::None);
}

// Four chunks of 60000 make 240000, and the last piece brings the total to exactly kWsMaxMessage,
// which is still accepted. The second run starts again from zero, as the finished message no
// longer counts.
TEST(WsMessagesTake, ReassemblyLimit) {
  using Step = WsMessages::Step;
  WsMessages m;
  std::string chunk(60000, 'a');
  EXPECT_EQ(feed(m, false, 2, chunk).step, Step::None);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(feed(m, false, 0, chunk).step, Step::None);  // 240000
  EXPECT_EQ(feed(m, true, 0, std::string(kWsMaxMessage - 240000, 'b')).step, Step::Message);
  EXPECT_EQ(feed(m, false, 2, chunk).step, Step::None);
  for (int i = 0; i < 3; ++i) feed(m, false, 0, chunk);
  // One byte over the limit. FIN is not set, so the limit applies to each piece as it arrives and
  // not just to the finished message.
  EXPECT_EQ(feed(m, false, 0, std::string(kWsMaxMessage - 240000 + 1, 'b')).step, Step::Malformed);
}

// Server frames carry no mask bit, so the second byte is the bare length up to 125. From 126 it is
// 7E with two length bytes, and from 65536 it is 7F with eight.
TEST(WsFrameWrite, LengthForms) {
  EXPECT_EQ(wsFrame(1, "hi"), std::string("\x81\x02hi", 4));
  std::string f125 = wsFrame(2, std::string(125, 'a'));
  EXPECT_EQ(static_cast<uint8_t>(f125[1]), 125);
  std::string f126 = wsFrame(1, std::string(126, 'a'));
  // The length is passed explicitly because the expected bytes contain zeros, which would end a
  // plain C string early.
  EXPECT_EQ(f126.substr(0, 4), std::string("\x81\x7E\x00\x7E", 4));
  std::string f64k = wsFrame(2, std::string(65536, 'a'));
  EXPECT_EQ(f64k.substr(0, 10), std::string("\x82\x7F\x00\x00\x00\x00\x00\x01\x00\x00", 10));
  // Ten header bytes plus the payload of 65536.
  EXPECT_EQ(f64k.size(), 65546u);
  std::string hdr;
  // The largest length that fits the 16-bit form, checked on the header alone, so no payload is
  // needed. 8A is FIN plus opcode 10, a pong.
  appendWsFrameHeader(hdr, 10, 65535);
  EXPECT_EQ(hdr, std::string("\x8A\x7E\xFF\xFF", 4));
}

}  // namespace
