// The relay's own WebSocket framing: headers as the protocol's own examples write them,
// and the reader's messages and faults for whole, fragmented, split and oversized input.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "WsFrames.h"

using namespace rv::relay;

namespace {

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(char(c));
  return s;
}

// One frame as a peer sends it; `fin` false leaves the message open.
std::string frame(std::uint8_t opcode, const std::string& payload, bool masked, bool fin = true) {
  static const std::uint8_t mask[4] = {0x37, 0xfa, 0x21, 0x3d};
  std::array<std::uint8_t, 14> h;
  std::size_t n = frameHeader(h, opcode, payload.size(), masked ? mask : nullptr);
  if (!fin) h[0] &= 0x7f;
  std::string f(reinterpret_cast<const char*>(h.data()), n);
  std::string p = payload;
  if (masked) wsMask(reinterpret_cast<std::uint8_t*>(p.data()), p.size(), mask, 0);
  return f + p;
}

// What a reader made of the input: "T:<text>", "B:<n bytes>", "ping:<payload>", "pong",
// "close", "bad", "big".
std::vector<std::string> events(WsReader& r, std::string_view in) {
  std::vector<std::string> out;
  for (;;) {
    auto g = r.feed(in);
    switch (g) {
      case WsReader::Got::NeedMore: return out;
      case WsReader::Got::Message:
        out.push_back(r.text() ? "T:" + r.message() : "B:" + std::to_string(r.message().size()));
        break;
      case WsReader::Got::Ping: out.push_back("ping:" + r.control()); break;
      case WsReader::Got::Pong: out.push_back("pong"); break;
      case WsReader::Got::Close: out.push_back("close"); return out;
      case WsReader::Got::Bad: out.push_back("bad"); return out;
      case WsReader::Got::TooBig: out.push_back("big"); return out;
    }
  }
}

}  // namespace

TEST(WsFrames, HeadersMatchTheProtocolsExamples) {
  static const std::uint8_t mask[4] = {0x37, 0xfa, 0x21, 0x3d};
  struct Case {
    const char* name;
    std::uint8_t opcode;
    std::uint64_t length;
    const std::uint8_t* mask;
    std::string header;
  } cases[] = {
      {"short text", WsText, 5, nullptr, bytes({0x81, 0x05})},
      {"masked short text", WsText, 5, mask, bytes({0x81, 0x85, 0x37, 0xfa, 0x21, 0x3d})},
      {"125 bytes", WsBinary, 125, nullptr, bytes({0x82, 0x7d})},
      {"256 bytes", WsBinary, 256, nullptr, bytes({0x82, 0x7e, 0x01, 0x00})},
      {"65535 bytes", WsBinary, 65535, nullptr, bytes({0x82, 0x7e, 0xff, 0xff})},
      {"64 KiB", WsBinary, 65536, nullptr, bytes({0x82, 0x7f, 0, 0, 0, 0, 0, 0x01, 0, 0})},
      {"a key picture", WsBinary, 1 << 20, nullptr, bytes({0x82, 0x7f, 0, 0, 0, 0, 0, 0x10, 0, 0})},
      {"pong", WsPong, 0, nullptr, bytes({0x8a, 0x00})},
  };
  for (auto& c : cases) {
    std::array<std::uint8_t, 14> h;
    std::size_t n = frameHeader(h, c.opcode, c.length, c.mask);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(h.data()), n), c.header) << c.name;
  }
  std::string hello = "Hello";
  wsMask(reinterpret_cast<std::uint8_t*>(hello.data()), hello.size(), mask, 0);
  EXPECT_EQ(hello, bytes({0x7f, 0x9f, 0x4d, 0x51, 0x58}));
}

TEST(WsFrames, HandshakeValuesMatchTheProtocolsExample) {
  // The protocol's own sample key and its accept value; a client's key is 16 bytes in 24 characters.
  EXPECT_EQ(wsAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  const std::string nonce = "the sample nonce";
  EXPECT_EQ(base64(reinterpret_cast<const std::uint8_t*>(nonce.data()), nonce.size()), "dGhlIHNhbXBsZSBub25jZQ==");
  EXPECT_EQ(base64(reinterpret_cast<const std::uint8_t*>("fo"), 2), "Zm8=");
}

TEST(WsFrames, ReaderTurnsFramesIntoMessages) {
  const std::size_t max = 1000;
  std::string big(600, 'b');
  struct Case {
    const char* name;
    bool peerMasks;
    std::string in;
    std::vector<std::string> want;
  } cases[] = {
      {"masked text", true, frame(WsText, "Hello", true), {"T:Hello"}},
      {"unmasked text to a client", false, frame(WsText, "Hello", false), {"T:Hello"}},
      {"two messages in one read", true, frame(WsText, "a", true) + frame(WsBinary, big, true), {"T:a", "B:600"}},
      {"empty text", true, frame(WsText, "", true), {"T:"}},
      {"fragmented with a ping between", true,
       frame(WsText, "Hel", true, false) + frame(WsPing, "p", true) + frame(0, "", true, false) +
           frame(0, "lo", true),
       {"ping:p", "T:Hello"}},
      {"pong is reported", true, frame(WsPong, "", true), {"pong"}},
      {"close ends", true, frame(WsClose, bytes({0x03, 0xe8}), true) + frame(WsText, "x", true), {"close"}},
      {"unmasked from a client", true, frame(WsText, "x", false), {"bad"}},
      {"masked from a server", false, frame(WsText, "x", true), {"bad"}},
      {"reserved bit", true, bytes({0xc1, 0x80, 0, 0, 0, 0}), {"bad"}},
      {"unknown opcode", true, frame(3, "x", true), {"bad"}},
      {"fragmented ping", true, frame(WsPing, "x", true, false), {"bad"}},
      {"ping over 125 bytes", true, frame(WsPing, std::string(126, 'p'), true), {"bad"}},
      {"continuation of nothing", true, frame(0, "x", true), {"bad"}},
      {"new message inside a fragmented one", true,
       frame(WsText, "a", true, false) + frame(WsText, "b", true), {"bad"}},
      {"one frame over the limit", true, frame(WsBinary, std::string(max + 1, 'x'), true), {"big"}},
      {"fragments adding up over the limit", true,
       frame(WsBinary, big, true, false) + frame(0, big, true), {"big"}},
      {"64-bit length with the top bit", true, bytes({0x82, 0xff, 0x80, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}), {"bad"}},
  };
  for (auto& c : cases) {
    WsReader whole(c.peerMasks, max);
    EXPECT_EQ(events(whole, c.in), c.want) << c.name;
    // The same bytes one at a time: headers and payloads split anywhere.
    WsReader split(c.peerMasks, max);
    std::vector<std::string> got;
    for (std::size_t i = 0; i < c.in.size() && (got.empty() || (got.back() != "bad" && got.back() != "big" &&
                                                                got.back() != "close"));
         ++i)
      for (auto& e : events(split, std::string_view(c.in).substr(i, 1))) got.push_back(e);
    EXPECT_EQ(got, c.want) << c.name << " (byte by byte)";
  }
}

TEST(WsFrames, PayloadReadStraightIntoTheMessage) {
  std::string payload(5000, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = char(i * 7);
  std::string in = frame(WsBinary, payload, true);
  WsReader r(true, 61000);
  std::string_view head(in.data(), 8);  // header (2 + 2 + 4) only
  ASSERT_EQ(r.feed(head), WsReader::Got::NeedMore);
  EXPECT_EQ(r.payloadDue(), payload.size());
  // Reads shorter than the room asked for, as a socket gives them.
  std::size_t at = 8;
  WsReader::Got g = WsReader::Got::NeedMore;
  while (g == WsReader::Got::NeedMore) {
    char* room = r.payloadRoom(4096);
    std::size_t n = std::min<std::size_t>(r.roomSize(), 1500);
    std::memcpy(room, in.data() + at, n);
    at += n;
    g = r.filled(n);
  }
  EXPECT_EQ(g, WsReader::Got::Message);
  EXPECT_EQ(at, in.size());
  EXPECT_EQ(r.message(), payload);
}

// A message is held until every listener's queue has written it, so its storage is its
// size: one frame or large fragments leave no room behind, whether the payload came with
// the header or was read straight in; tiny fragments still give the whole message.
TEST(WsFrames, MessageStorageIsItsSize) {
  struct Case {
    const char* name;
    std::vector<std::size_t> fragments;
    bool exact;  // storage exactly the message's size
  } cases[] = {
      {"one frame", {8200}, true},
      {"two halves, as a 4 KiB fragmenting sender makes them", {4096, 4104}, true},
      {"three fragments", {4096, 4096, 8}, false},
      {"a large fragment after a small one", {100, 6000}, true},
      {"a thousand tiny fragments", std::vector<std::size_t>(1000, 3), false},
  };
  for (auto& c : cases) {
    std::string payload;
    std::string in;
    for (std::size_t i = 0; i < c.fragments.size(); ++i) {
      std::string part(c.fragments[i], '\0');
      for (std::size_t k = 0; k < part.size(); ++k) part[k] = char(payload.size() + k);
      payload += part;
      in += frame(i == 0 ? WsBinary : 0, part, false, i + 1 == c.fragments.size());
    }
    // Whole, and through a small input buffer with long payloads read straight in, as
    // the relay's WebSocket reads.
    for (bool straight : {false, true}) {
      WsReader r(false, 1 << 20);
      std::string_view rest(in);
      WsReader::Got g = WsReader::Got::NeedMore;
      while (g == WsReader::Got::NeedMore && !rest.empty()) {
        if (straight && r.payloadDue() >= 128) {
          char* room = r.payloadRoom(64 * 1024);
          std::size_t n = std::min(r.roomSize(), rest.size());
          std::memcpy(room, rest.data(), n);
          rest.remove_prefix(n);
          g = r.filled(n);
        } else {
          std::string_view some = rest.substr(0, straight ? 128 : rest.size());
          std::size_t before = some.size();
          g = r.feed(some);
          rest.remove_prefix(before - some.size());
        }
      }
      ASSERT_EQ(g, WsReader::Got::Message) << c.name;
      EXPECT_EQ(r.message(), payload) << c.name;
      if (c.exact) {
        EXPECT_EQ(r.message().capacity(), payload.size()) << c.name << (straight ? " (read straight in)" : "");
      }
    }
  }
}
