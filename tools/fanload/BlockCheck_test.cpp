/*
 * Feeds hand-built sound blocks to the frame count and the order check. Two helpers write the
 * 16-byte header and the payload, so each case needs only counters, format bits and sizes.
 */
#include "BlockCheck.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Writes the counter and the flags low byte first, then 8 zero bytes to fill the header. The extra
// flag bit 0x1 lies outside the format mask 0x700, so it must not affect the result.
std::string block(std::uint32_t counter, std::uint32_t bits, std::size_t payload) {
  std::string b;
  for (std::uint32_t v : {counter, 0x1u | bits})
    for (int i = 0; i < 4; i++) b.push_back(static_cast<char>(v >> (8 * i)));
  b.append(8, '\0');
  b.append(payload, '\0');
  return b;
}

// Each packet gets a two-byte length, low byte first: 853 is 0x0355, written as 0x55 0x03.
std::string aac(std::uint32_t counter, std::vector<std::size_t> packets) {
  std::string b = block(counter, 0x400, 0);
  for (std::size_t n : packets) {
    b.push_back(static_cast<char>(n & 0xff));
    b.push_back(static_cast<char>(n >> 8));
    b.append(n, 'x');
  }
  return b;
}

TEST(BlockFrames, ByFormat) {
  EXPECT_EQ(fanload::blockFrames(block(0, 0x000, 1024 * 8)), 1024u);
  EXPECT_EQ(fanload::blockFrames(block(0, 0x100, 476 * 6)), 476u);
  EXPECT_EQ(fanload::blockFrames(block(0, 0x200, 1024 * 4)), 1024u);
  // The packet sizes do not matter, only their number: 2 packets of 1024 frames make 2048.
  EXPECT_EQ(fanload::blockFrames(aac(0, {853, 700})), 2048u);
  EXPECT_FALSE(fanload::blockFrames(block(0, 0x100, 7)));       // not whole frames
  EXPECT_FALSE(fanload::blockFrames(aac(0, {})));               // no packet
  // The extra byte is half a length field, so the whole block is refused although its first packet
  // is complete.
  EXPECT_FALSE(fanload::blockFrames(aac(0, {853}) + "\x05"));  // a cut pair
  EXPECT_FALSE(fanload::blockFrames("short"));
}

TEST(BlockCheck, OrderGapsAndFormat) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> counters;  // 1024-frame s16 blocks
    std::uint64_t gaps, missed, outOfOrder;
  };
  const std::vector<Case> cases = {
      {"in order", {0, 1024, 2048, 3072}, 0, 0, 0},
      {"one block missed", {0, 1024, 3072}, 1, 1024, 0},
      {"repeated", {0, 1024, 1024}, 0, 0, 1},
      {"went back", {4096, 5120, 2048}, 0, 0, 1},
      {"wraps at 2^32", {0xFFFFFC00u, 0, 1024}, 0, 0, 0},
  };
  for (const auto& c : cases) {
    fanload::BlockCheck check(0x200);
    // 4096 payload bytes at 4 a frame are 1024 frames, the step between counters in order. For the
    // wrap row, 0xFFFFFC00 + 1024 is 0 in 32 bits.
    for (auto n : c.counters) check.take(block(n, 0x200, 1024 * 4));
    EXPECT_EQ(check.gaps, c.gaps) << c.name;
    EXPECT_EQ(check.missedFrames, c.missed) << c.name;
    EXPECT_EQ(check.outOfOrder, c.outOfOrder) << c.name;
    EXPECT_EQ(check.wrongFormat, 0u) << c.name;
  }
  using R = fanload::BlockCheck::Result;
  fanload::BlockCheck check(0x400);
  // Until the asked format comes the default may be heard; the move to the asked feed
  // starts the order check anew; after it another format is a fault.
  EXPECT_EQ(check.take(block(0, 0x200, 4096)), R::BeforeFormat);
  EXPECT_EQ(check.take(block(1024, 0x100, 1024 * 6)), R::BeforeFormat);
  // Nothing is expected yet, so any counter would pass here. Two packets then move the expected
  // counter to 1024 + 2048 = 3072.
  EXPECT_EQ(check.take(aac(1024, {853, 853})), R::InOrder);
  EXPECT_EQ(check.take(aac(3072, {853})), R::InOrder);
  // The counter 4096 is the expected one, so only the format is at fault; the block still moves
  // the expected counter on to 5120.
  EXPECT_EQ(check.take(block(4096, 0x200, 4096)), R::WrongFormat);
  // 2048 is behind the expected 5120.
  EXPECT_EQ(check.take(aac(2048, {853})), R::OutOfOrder);
  EXPECT_EQ(check.beforeFormat, 2u);
  EXPECT_EQ(check.wrongFormat, 1u);
}

}  // namespace
