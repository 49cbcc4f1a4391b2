/*
 * Turns the front of a byte buffer into one of three answers: too short, malformed, or a whole
 * message. Both directions decode the fixed header first, then refuse a bad type or size, and only
 * then ask whether the payload has arrived. Nothing is consumed or copied, so the caller steps
 * past msg.size bytes itself and must finish with the payload view before the buffer changes.
 */
#include "IngestReader.h"

#include "Ingest.h"

#include <bit>
#include <cstring>

static_assert(std::endian::native == std::endian::little,
              "ingest payloads are copied as host floats");

uint32_t ingestU32(const char* p) {
  // Plain char may be signed; without the cast a byte of 0x80 or more would sign-extend over the
  // higher bytes.
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

double ingestF64(const char* p) {
  double v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

float ingestF32(const char* p) {
  float v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

namespace {

// Payload size of a client message, or -1 when the type or argument is not allowed.
int64_t clientPayloadSize(uint32_t type, uint32_t arg) {
  if (!ingestFromClient(type)) return -1;
  if (type == IngestSound)
    return arg > kIngestServerMaxFrames ? -1 : int64_t(arg) * int64_t(kIngestFrameBytes);
  if (type == IngestTransport) return int64_t(kIngestTransportBytes);
  // Client headers carry no length, so a text type's argument is its byte count. A limit of 0
  // marks a type without text, which falls through to an empty payload.
  if (uint32_t limit = ingestTextLimit(type)) return arg > limit ? -1 : int64_t(arg);
  return 0;
}

IngestResult whole(std::string_view in, uint32_t type, uint32_t arg, size_t header,
                   size_t payload) {
  // The subtraction cannot wrap, because both callers have already checked that the header is
  // present.
  if (in.size() - header < payload) return {};
  IngestResult r;
  r.status = IngestRead::Message;
  r.msg.type = type;
  r.msg.arg = arg;
  r.msg.payload = in.substr(header, payload);
  r.msg.size = header + payload;
  return r;
}

}  // namespace

IngestResult readIngestFromClient(std::string_view in) {
  if (in.size() < kIngestClientHeader) return {};
  uint32_t type = ingestU32(in.data());
  uint32_t arg = ingestU32(in.data() + 4);
  int64_t payload = clientPayloadSize(type, arg);
  if (payload < 0) return {IngestRead::Malformed, {}};
  return whole(in, type, arg, kIngestClientHeader, size_t(payload));
}

IngestResult readIngestFromServer(std::string_view in) {
  if (in.size() < kIngestServerHeader) return {};
  uint32_t type = ingestU32(in.data());
  uint32_t arg = ingestU32(in.data() + 4);
  uint32_t length = ingestU32(in.data() + 8);
  size_t limit = type == IngestCamera     ? kIngestServerMaxCamera
                 : type == IngestChatLine ? kIngestServerMaxChatLine
                                          : kIngestServerMaxPayload;
  if (!ingestFromServer(type) || length > limit) return {IngestRead::Malformed, {}};
  return whole(in, type, arg, kIngestServerHeader, length);
}

bool ingestSoundHeaderAt(std::string_view in) {
  return in.size() >= kIngestClientHeader && ingestU32(in.data()) == IngestSound;
}
