// Pure writers of ingest messages: each appends one framed message to an output buffer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Server -> client: type, argument, 32-bit payload length, payload.
void appendIngestToClient(std::string& out, uint32_t type, uint32_t arg,
                          std::string_view payload = {});
std::string ingestToClient(uint32_t type, uint32_t arg, std::string_view payload = {});

// IngestTalkState with its two float32 levels.
std::string ingestTalkState(uint32_t bits, float micLevel, float voicesLevel);

// Client -> server: type, argument, payload. Text messages pass their byte length as argument.
void appendIngestToServer(std::string& out, uint32_t type, uint32_t arg,
                          std::string_view payload = {});
void appendIngestText(std::string& out, uint32_t type, std::string_view text);
void appendIngestTransport(std::string& out, uint32_t flags, double position);
// n interleaved stereo frames.
void appendIngestSound(std::string& out, const float* frames, uint32_t n);

// The first `limit` bytes (the server's lists and texts are cut by bytes).
std::string_view ingestCut(std::string_view text, size_t limit);
