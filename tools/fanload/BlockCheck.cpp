/*
 * Works out how many frames a sound block holds and uses that to predict the next block's counter.
 * Each block is first measured against its format, then compared with the prediction left by the
 * one before, and the outcome goes both into the running totals and into the returned result.
 */
#include "BlockCheck.h"

namespace fanload {

namespace {

// The caller must make sure that four bytes exist at this offset. Going through uint8 keeps a byte
// such as 0xFC from being sign-extended over the higher ones.
std::uint32_t le32(std::string_view b, std::size_t at) {
  return std::uint32_t(std::uint8_t(b[at])) | std::uint32_t(std::uint8_t(b[at + 1])) << 8 |
         std::uint32_t(std::uint8_t(b[at + 2])) << 16 | std::uint32_t(std::uint8_t(b[at + 3])) << 24;
}

}  // namespace

// An unknown name is not refused: it gets the s24 bits, like "s24" itself.
std::uint32_t formatBits(std::string_view value) {
  if (value == "f32") return 0x000;
  if (value == "s16") return 0x200;
  if (value == "aac") return 0x400;
  return 0x100;
}

// The payload starts after a 16-byte header. A PCM block with no payload is valid and has 0
// frames, but an AAC block needs at least one packet.
std::optional<std::uint32_t> blockFrames(std::string_view block) {
  if (block.size() < 16) return std::nullopt;
  std::string_view p = block.substr(16);
  switch (le32(block, 4) & 0x700) {
    case 0x000: return p.size() % 8 ? std::nullopt : std::optional<std::uint32_t>(p.size() / 8);
    case 0x100: return p.size() % 6 ? std::nullopt : std::optional<std::uint32_t>(p.size() / 6);
    case 0x200: return p.size() % 4 ? std::nullopt : std::optional<std::uint32_t>(p.size() / 4);
    case 0x400: {
      // [u16 length][packet] pairs, each packet 1024 frames.
      std::uint32_t packets = 0;
      while (!p.empty()) {
        if (p.size() < 2) return std::nullopt;
        std::size_t n = std::uint8_t(p[0]) | std::size_t(std::uint8_t(p[1])) << 8;
        // Checked before the prefix is removed, which must not go past the end of the view.
        if (n == 0 || p.size() < 2 + n) return std::nullopt;
        p.remove_prefix(2 + n);
        packets++;
      }
      if (packets == 0) return std::nullopt;
      return packets * 1024;
    }
    default: return std::nullopt;
  }
}

// A malformed block leaves the expected counter alone, so its frames show up as a gap at the next
// good block.
BlockCheck::Result BlockCheck::take(std::string_view block) {
  auto frames = blockFrames(block);
  if (!frames) {
    malformed++;
    return Result::Malformed;
  }
  blocks++;
  std::uint32_t counter = le32(block, 0);
  bool wanted = (le32(block, 4) & 0x700) == want_;
  if (!formatSeen_) {
    if (!wanted) {
      beforeFormat++;
      return Result::BeforeFormat;
    }
    formatSeen_ = true;
    next_.reset();
  }
  Result r = Result::InOrder;
  if (next_) {
    // Counters wrap at 2^32: half the range ahead is a gap, anything else went back.
    std::uint32_t ahead = counter - *next_;
    // With 2048 expected, 3072 is 1024 ahead, a gap; 1024 gives 0xFFFFFC00, which is in the upper
    // half and so went back.
    if (ahead >= 0x80000000u) {
      outOfOrder++;
      r = Result::OutOfOrder;
    } else if (ahead > 0) {
      gaps++;
      missedFrames += ahead;
      r = Result::Gap;
    }
  }
  // Set even after a jump, so one jump is counted once and the check goes on from the new place.
  next_ = counter + *frames;
  // Comes after the order check, so a block in the wrong format can also add to the gap or order
  // totals.
  if (!wanted) {
    wrongFormat++;
    return Result::WrongFormat;
  }
  return r;
}

}  // namespace fanload
