/*
 * Builds framed messages by appending header fields and payload bytes to a string, so several
 * messages can be queued in one buffer. Frames to the client state their payload length; frames to
 * the server do not, so there the type and argument must tell the reader how much follows.
 */
#include "IngestWriter.h"

#include "Ingest.h"

#include <bit>
#include <cstring>

static_assert(std::endian::native == std::endian::little,
              "ingest payloads are copied as host floats");

namespace {

void putU32(std::string& out, uint32_t v) {
  char b[4] = {char(v & 0xff), char(v >> 8 & 0xff), char(v >> 16 & 0xff), char(v >> 24 & 0xff)};
  out.append(b, 4);
}

template <class T>
void putRaw(std::string& out, T v) {
  char b[sizeof v];
  std::memcpy(b, &v, sizeof v);
  out.append(b, sizeof v);
}

}  // namespace

void appendIngestToClient(std::string& out, uint32_t type, uint32_t arg, std::string_view payload) {
  putU32(out, type);
  putU32(out, arg);
  putU32(out, uint32_t(payload.size()));
  out.append(payload);
}

std::string ingestToClient(uint32_t type, uint32_t arg, std::string_view payload) {
  std::string out;
  out.reserve(kIngestServerHeader + payload.size());
  appendIngestToClient(out, type, arg, payload);
  return out;
}

std::string ingestTalkState(uint32_t bits, float micLevel, float voicesLevel) {
  // The payload is eight bytes, microphone level first; the order is the only thing that tells the
  // two floats apart.
  std::string levels;
  putRaw(levels, micLevel);
  putRaw(levels, voicesLevel);
  return ingestToClient(IngestTalkState, bits, levels);
}

void appendIngestToServer(std::string& out, uint32_t type, uint32_t arg, std::string_view payload) {
  putU32(out, type);
  putU32(out, arg);
  out.append(payload);
}

void appendIngestText(std::string& out, uint32_t type, std::string_view text) {
  appendIngestToServer(out, type, uint32_t(text.size()), text);
}

void appendIngestTransport(std::string& out, uint32_t flags, double position) {
  putU32(out, IngestTransport);
  putU32(out, flags);
  putRaw(out, position);
}

// The argument counts frames, not bytes or single samples, and frames must point to n whole
// frames.
void appendIngestSound(std::string& out, const float* frames, uint32_t n) {
  putU32(out, IngestSound);
  putU32(out, n);
  out.append(reinterpret_cast<const char*>(frames), size_t(n) * kIngestFrameBytes);
}

// The result views the caller's bytes, so it lives no longer than they do. A limit past the end
// gives the whole text.
std::string_view ingestCut(std::string_view text, size_t limit) {
  return text.substr(0, limit);
}
