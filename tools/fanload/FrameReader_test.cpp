#include "FrameReader.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using fanload::FrameReader;
using Got = FrameReader::Got;
using Seen = std::vector<std::pair<Got, std::string>>;

// A server frame with the shortest length encoding, as a server must send it.
std::string frame(std::uint8_t opcode, std::string_view payload, bool fin = true) {
  std::string f(1, static_cast<char>((fin ? 0x80 : 0) | opcode));
  std::uint64_t n = payload.size();
  if (n < 126) {
    f.push_back(static_cast<char>(n));
  } else if (n < 65536) {
    f.push_back(126);
    for (int s = 8; s >= 0; s -= 8) f.push_back(static_cast<char>(n >> s));
  } else {
    f.push_back(127);
    for (int s = 56; s >= 0; s -= 8) f.push_back(static_cast<char>(n >> s));
  }
  return f.append(payload);
}

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// Everything the reader hands out from these reads, in order (a malformed answer ends it).
Seen readAll(FrameReader& r, const std::vector<std::string>& reads) {
  Seen seen;
  for (const auto& read : reads) {
    std::string_view in = read;
    for (;;) {
      Got g = r.next(in);
      if (g == Got::NeedMore) {
        EXPECT_TRUE(in.empty());
        break;
      }
      seen.emplace_back(g, std::string(r.payload()));
      if (g == Got::Malformed) return seen;
    }
  }
  return seen;
}

Seen readAll(const std::vector<std::string>& reads) {
  FrameReader r;
  return readAll(r, reads);
}

const std::string kBlock(4112, 'b');     // a 16-bit length (an s16 block)
const std::string kLarge(70000, 'L');    // a 64-bit length
const std::string kHello = R"({"type":"hello"})";

// A stream of what a listener hears: texts, blocks, control frames and a message in
// fragments with a ping between them.
std::string mixedStream() {
  return frame(1, kHello) + frame(2, kBlock) + frame(9, "p1") + frame(2, "") + frame(1, "ab", false) +
         frame(9, "mid") + frame(0, "cd", false) + frame(0, "ef") + frame(10, "") + frame(2, kLarge) +
         frame(8, bytes({0x03, 0xe8}));
}

const Seen kMixedSeen = {{Got::Text, kHello}, {Got::Binary, kBlock},  {Got::Ping, "p1"},
                         {Got::Binary, ""},   {Got::Ping, "mid"},     {Got::Text, "abcdef"},
                         {Got::Pong, ""},     {Got::Binary, kLarge},  {Got::Close, bytes({0x03, 0xe8})}};

TEST(FrameReader, SeveralFramesInOneRead) { EXPECT_EQ(readAll({mixedStream()}), kMixedSeen); }

// However the reads cut the stream (inside a header, a length, a payload, between frames),
// the same messages come out.
TEST(FrameReader, SplitAcrossReadsAtEveryByte) {
  const std::string s = mixedStream();
  for (std::size_t cut = 0; cut <= s.size(); cut += cut < 200 || s.size() - cut < 200 ? 1 : 97) {
    EXPECT_EQ(readAll({s.substr(0, cut), s.substr(cut)}), kMixedSeen) << "cut at " << cut;
  }
  // Three reads, both cuts inside the first frames: a header, then a payload, split twice.
  const std::string head = frame(1, kHello) + frame(2, kBlock);
  for (std::size_t a = 0; a <= head.size(); a += 7)
    for (std::size_t b = a; b <= head.size(); b += 13)
      EXPECT_EQ(readAll({s.substr(0, a), s.substr(a, b - a), s.substr(b)}), kMixedSeen) << a << " " << b;
  std::vector<std::string> bytewise;
  for (char c : frame(2, kBlock) + frame(1, "x", false) + frame(0, "y")) bytewise.emplace_back(1, c);
  EXPECT_EQ(readAll(bytewise), (Seen{{Got::Binary, kBlock}, {Got::Text, "xy"}}));
}

TEST(FrameReader, MalformedHeaders) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"masked by the server", bytes({0x82, 0x81, 1, 2, 3, 4, 'x'})},
      {"a reserved bit", bytes({0xc2, 0x01, 'x'})},
      {"an unknown opcode", bytes({0x83, 0x00})},
      {"a control frame not final", bytes({0x09, 0x00})},
      {"a control frame over 125 bytes", bytes({0x89, 126, 0, 200})},
      {"a 16-bit length under 126", bytes({0x82, 126, 0, 5})},
      {"a 64-bit length under 65536", bytes({0x82, 127, 0, 0, 0, 0, 0, 0, 1, 0})},
      {"a 64-bit length with its top bit", bytes({0x82, 127, 0x80, 0, 0, 0, 0, 0, 0, 0})},
      {"over the message limit", bytes({0x82, 127, 0, 0, 0, 0, 0, 0x20, 0, 0})},
      {"a close code cut to one byte", bytes({0x88, 0x01, 0x03})},
      {"a continuation with no message", frame(0, "x")},
      {"a message inside a fragmented one", frame(2, "a", false) + frame(2, "b")},
      {"fragments over the message limit", frame(2, std::string(600000, 'a'), false) + frame(0, std::string(600000, 'b'))},
  };
  for (const auto& c : cases) {
    // Whole, and a byte at a time: found as soon as the header shows it.
    EXPECT_EQ(readAll({c.bytes}).back().first, Got::Malformed) << c.name;
    std::vector<std::string> bytewise;
    for (char b : c.bytes) bytewise.emplace_back(1, b);
    auto seen = readAll(bytewise);
    ASSERT_FALSE(seen.empty()) << c.name;
    EXPECT_EQ(seen.back().first, Got::Malformed) << c.name;
    // And it stays so: nothing after a fault is read.
    FrameReader r;
    readAll(r, {c.bytes});
    std::string_view more = frame(1, kHello);
    EXPECT_EQ(r.next(more), Got::Malformed) << c.name;
  }
}

// What the client sends: final, masked (the relay must unmask), with the length encodings.
TEST(FrameReader, ClientFramesAreMasked) {
  for (std::size_t n : {0, 30, 125, 126, 65535, 65536}) {
    std::string payload(n, 'p');
    std::string f = fanload::clientFrame(1, payload, 0x11223344);
    std::size_t head = n < 126 ? 6 : n < 65536 ? 8 : 14;
    ASSERT_EQ(f.size(), head + n) << n;
    EXPECT_EQ(std::uint8_t(f[0]), 0x81) << n;
    EXPECT_TRUE(std::uint8_t(f[1]) & 0x80) << n;
    EXPECT_EQ(f.substr(head - 4, 4), bytes({0x11, 0x22, 0x33, 0x44})) << n;
    std::string back;
    for (std::size_t i = 0; i < n; i++) back.push_back(static_cast<char>(f[head + i] ^ f[head - 4 + i % 4]));
    EXPECT_EQ(back, payload) << n;
    // Unmasked, it is the frame a server would send.
    std::string plain = f.substr(0, head - 4) + back;
    plain[1] = static_cast<char>(plain[1] & 0x7f);
    EXPECT_EQ(plain, frame(1, payload)) << n;
  }
}

}  // namespace
