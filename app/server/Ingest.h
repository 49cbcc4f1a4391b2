// The ingest protocol between sound sources and the stream server: message types,
// framing sizes and payload limits. Included by both sides (the server and the
// ingest client), so each number lives here once.
#pragma once

#include <cstddef>
#include <cstdint>

// Client -> server: uint32 type, uint32 argument, payload.
// Server -> client: uint32 type, uint32 argument, uint32 payload length, payload.
// All integers little-endian.
enum IngestType : uint32_t {
  IngestRate = 1,
  IngestSound = 2,
  IngestStatus = 3,
  IngestTransport = 4,
  IngestTalk = 5,
  IngestTalkState = 6,
  IngestHello = 7,
  IngestList = 8,
  IngestMic = 9,
  IngestStudioChat = 10,
  IngestChatLine = 11,
  IngestShareLink = 12,
  IngestShareOnline = 13,
  IngestSignIn = 14,
  IngestSignOut = 15,
  IngestAccount = 16,
  IngestViewChoice = 17,
  IngestOpenWindow = 18,
  IngestViewMode = 19,
  IngestCamera = 20,
  IngestOfferFile = 22,
  IngestBrowserSignIn = 23,
  IngestShareDisplay = 24,
  IngestOutput = 25,
  IngestPassword = 26,
  IngestRole = 27,
  IngestAB = 28,
  IngestRef = 29,
  IngestMuteListener = 30,
};

inline constexpr uint16_t kIngestPort = 9419;             // plus the port offset
inline constexpr uint32_t kIngestVersion = 3;             // what our clients announce
inline constexpr size_t kIngestClientHeader = 8;          // type, argument
inline constexpr size_t kIngestServerHeader = 12;         // type, argument, length
inline constexpr size_t kIngestFrameBytes = 8;            // stereo float32
inline constexpr uint32_t kIngestClientMaxFrames = 1024;  // what clients send per chunk
inline constexpr uint32_t kIngestServerMaxFrames = 8192;  // what the server accepts
inline constexpr size_t kIngestTransportBytes = 8;        // float64 song position
inline constexpr size_t kIngestTalkStateBytes = 8;        // two float32 levels

// IngestTransport argument bits.
inline constexpr uint32_t kIngestPlaying = 1;
inline constexpr uint32_t kIngestPositionValid = 2;

// IngestList arguments.
enum IngestListKind : uint32_t {
  IngestListMics = 0,
  IngestListOutputs = 1,
  IngestListRefs = 2,
  IngestListPeople = 3,
};

// IngestRole arguments.
inline constexpr uint32_t kIngestRoleB = 1;
inline constexpr uint32_t kIngestRoleASource = 2;

// IngestAccount argument: bit 9 says a password is saved.
inline constexpr uint32_t kIngestPasswordSaved = 512;

// Byte limits of the server's outgoing texts.
inline constexpr size_t kIngestListCut = 3800;
inline constexpr size_t kIngestShareLinkCut = 400;
inline constexpr size_t kIngestAccountCut = 600;
inline constexpr size_t kIngestRefNameCut = 200;

// Largest payload a client accepts from the server.
inline constexpr size_t kIngestServerMaxPayload = 4096;
inline constexpr size_t kIngestServerMaxCamera = 70000;
// Chat lines are replayed after every reconnect, so the client must take the longest the
// server records: a file line with a 4096-byte path, a file name and the sender's name.
inline constexpr size_t kIngestServerMaxChatLine = 16384;

// Byte limit of a client -> server text message, or 0 when the type carries no text.
constexpr uint32_t ingestTextLimit(uint32_t type) {
  switch (type) {
    case IngestMic: return 512;
    case IngestStudioChat: return 4096;
    case IngestSignIn: return 600;
    case IngestOfferFile: return 4096;
    case IngestOutput: return 512;
    case IngestPassword: return 256;
    case IngestRef: return 512;
    default: return 0;
  }
}

// True for every type a client may send to the server.
constexpr bool ingestFromClient(uint32_t type) {
  switch (type) {
    case IngestRate:
    case IngestSound:
    case IngestTransport:
    case IngestTalk:
    case IngestHello:
    case IngestMic:
    case IngestStudioChat:
    case IngestShareOnline:
    case IngestSignIn:
    case IngestSignOut:
    case IngestViewChoice:
    case IngestOpenWindow:
    case IngestOfferFile:
    case IngestBrowserSignIn:
    case IngestShareDisplay:
    case IngestOutput:
    case IngestPassword:
    case IngestRole:
    case IngestAB:
    case IngestRef:
    case IngestMuteListener: return true;
    default: return false;
  }
}

// True for every type the server may send to a client.
constexpr bool ingestFromServer(uint32_t type) {
  switch (type) {
    case IngestStatus:
    case IngestTalkState:
    case IngestList:
    case IngestChatLine:
    case IngestShareLink:
    case IngestAccount:
    case IngestViewMode:
    case IngestCamera:
    case IngestShareDisplay:
    case IngestAB: return true;
    default: return false;
  }
}
