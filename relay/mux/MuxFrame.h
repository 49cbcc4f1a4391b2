// The multiplexer's wire framing (yamux layout): a 12-byte big-endian header
// (version, type, flags, stream id, length), followed by `length` payload bytes for
// Data frames only. Pure byte work, no I/O, so it is table-tested and fuzzed alone.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace rv::mux {

enum class FrameType : std::uint8_t { Data = 0, WindowUpdate = 1, Ping = 2, GoAway = 3 };

enum Flag : std::uint16_t { SYN = 1, ACK = 2, FIN = 4, RST = 8 };

enum class GoAwayCode : std::uint32_t { Normal = 0, ProtocolError = 1, InternalError = 2 };

constexpr std::size_t kHeaderSize = 12;
constexpr std::uint8_t kVersion = 0;

struct FrameHeader {
  FrameType type = FrameType::Data;
  std::uint16_t flags = 0;
  std::uint32_t streamId = 0;
  std::uint32_t length = 0;  // payload size (Data), window delta, ping value or go-away code

  std::array<std::uint8_t, kHeaderSize> encode() const;
};

// What the reader found at the front of a buffer.
enum class ReadStatus { NeedMore, Malformed, Frame };

struct ReadResult {
  ReadStatus status = ReadStatus::NeedMore;
  FrameHeader header;
  std::span<const std::uint8_t> payload;  // Data frames only; points into the input
  std::size_t consumed = 0;               // header plus payload
};

// Reads one frame from the front of `in`. A Data payload longer than maxPayload is
// malformed: the peer overran the window it was given.
ReadResult readFrame(std::span<const std::uint8_t> in, std::uint32_t maxPayload);

}  // namespace rv::mux
