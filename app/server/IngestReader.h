// Pure readers of ingest messages: a byte buffer in, one answer out, no I/O.
#pragma once

#include <cstdint>
#include <string_view>

enum class IngestRead {
  NeedMore,   // the buffer holds only the start of a message
  Malformed,  // unknown type or a size over its limit: the connection is done
  Message,    // one whole message at the start of the buffer
};

struct IngestMessage {
  uint32_t type = 0;
  uint32_t arg = 0;
  std::string_view payload;  // points into the buffer that was read
  size_t size = 0;           // header plus payload: the bytes to step past
};

struct IngestResult {
  IngestRead status = IngestRead::NeedMore;
  IngestMessage msg;
};

// Client -> server framing (8-byte header). Limits are checked as soon as the header
// is in, so an oversize message is refused before its payload arrives.
IngestResult readIngestFromClient(std::string_view in);

// Server -> client framing (12-byte header with the payload length).
IngestResult readIngestFromServer(std::string_view in);

// True when the buffer starts with a complete IngestSound header; a transport message
// not followed by one is "bare".
bool ingestSoundHeaderAt(std::string_view in);

// Little-endian field access shared by the readers and the message handlers.
uint32_t ingestU32(const char* p);
double ingestF64(const char* p);
float ingestF32(const char* p);
