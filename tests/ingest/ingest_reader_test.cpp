/*
 * Pins down the byte format of ingest messages in both directions. Tables give each reader a
 * buffer and name the expected status, type and total size, while the other tests send writer
 * output back through the readers. A message from a client has an 8-byte header and one from the
 * server has 12, because only the server's carries a separate payload length. Limits are tested at
 * the last accepted value and one above it.
 */
#include "Ingest.h"
#include "IngestReader.h"
#include "IngestWriter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Gives the header alone, even when arg announces a payload. A refused case built from it
// therefore shows that the reader decides without waiting for the payload.
std::string header(uint32_t type, uint32_t arg) {
  std::string out;
  appendIngestToServer(out, type, arg);
  return out;
}

// The byte count is independent of arg, so a case can fall short of what its header announces.
std::string withPayload(uint32_t type, uint32_t arg, size_t bytes) {
  return header(type, arg) + std::string(bytes, 'x');
}

// The fields type and size are compared only when want is Message, so refused and incomplete cases
// leave them at 0. The size counts header and payload together.
struct ClientCase {
  const char* what;
  std::string bytes;
  IngestRead want;
  uint32_t type = 0;
  size_t size = 0;
};

TEST(IngestReaderFromClient, Table) {
  // What arg means depends on the type. For sound it counts stereo frames of 8 bytes, so 1024
  // frames need 8192 bytes and 2 frames are still incomplete at 15. For text such as chat it is
  // the payload length itself, and transport has a fixed payload of 8 bytes whatever its flags
  // are.
  std::vector<ClientCase> cases = {
      {"empty buffer", "", IngestRead::NeedMore},
      {"seven header bytes", header(IngestRate, 48000).substr(0, 7), IngestRead::NeedMore},
      {"rate has no payload", header(IngestRate, 48000), IngestRead::Message, IngestRate, 8},
      {"transport waits for its position", withPayload(IngestTransport, 1, 7),
       IngestRead::NeedMore},
      {"transport carries 8 bytes", withPayload(IngestTransport, 3, 8), IngestRead::Message,
       IngestTransport, 16},
      {"sound of 1024 frames", withPayload(IngestSound, 1024, 8192), IngestRead::Message,
       IngestSound, 8 + 8192},
      {"sound of 8192 frames", withPayload(IngestSound, 8192, 65536), IngestRead::Message,
       IngestSound, 8 + 65536},
      {"sound of 8193 frames refused before payload", header(IngestSound, 8193),
       IngestRead::Malformed},
      {"sound of zero frames", header(IngestSound, 0), IngestRead::Message, IngestSound, 8},
      {"sound waits for its frames", withPayload(IngestSound, 2, 15), IngestRead::NeedMore},
      {"mic at its limit", withPayload(IngestMic, 512, 512), IngestRead::Message, IngestMic, 520},
      {"mic over its limit", header(IngestMic, 513), IngestRead::Malformed},
      {"chat at its limit", withPayload(IngestStudioChat, 4096, 4096), IngestRead::Message,
       IngestStudioChat, 4104},
      {"chat over its limit", header(IngestStudioChat, 4097), IngestRead::Malformed},
      {"sign-in over its limit", header(IngestSignIn, 601), IngestRead::Malformed},
      {"offer-file over its limit", header(IngestOfferFile, 4097), IngestRead::Malformed},
      {"output over its limit", header(IngestOutput, 513), IngestRead::Malformed},
      {"password at its limit", withPayload(IngestPassword, 256, 256), IngestRead::Message,
       IngestPassword, 264},
      {"password over its limit", header(IngestPassword, 257), IngestRead::Malformed},
      {"reference over its limit", header(IngestRef, 513), IngestRead::Malformed},
      {"huge length argument", header(IngestStudioChat, 0xffffffffu), IngestRead::Malformed},
      {"huge frame count", header(IngestSound, 0xffffffffu), IngestRead::Malformed},
      {"mute carries no payload", header(IngestMuteListener, 9), IngestRead::Message,
       IngestMuteListener, 8},
      {"share display from a client", header(IngestShareDisplay, 7), IngestRead::Message,
       IngestShareDisplay, 8},
      {"type 0", header(0, 0), IngestRead::Malformed},
      {"status is server-only", header(IngestStatus, 0), IngestRead::Malformed},
      {"talk state is server-only", header(IngestTalkState, 0), IngestRead::Malformed},
      {"list is server-only", header(IngestList, 0), IngestRead::Malformed},
      {"chat line is server-only", header(IngestChatLine, 0), IngestRead::Malformed},
      {"share link is server-only", header(IngestShareLink, 0), IngestRead::Malformed},
      {"account is server-only", header(IngestAccount, 0), IngestRead::Malformed},
      {"view mode is server-only", header(IngestViewMode, 0), IngestRead::Malformed},
      {"camera is server-only", header(IngestCamera, 0), IngestRead::Malformed},
      {"type 21", header(21, 0), IngestRead::Malformed},
      {"type 31", header(31, 0), IngestRead::Malformed},
      {"type 0x80000000", header(0x80000000u, 0), IngestRead::Malformed},
  };
  // The trace names the failing row, since all rows share the same expectations.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    IngestResult r = readIngestFromClient(c.bytes);
    EXPECT_EQ(r.status, c.want);
    if (c.want == IngestRead::Message) {
      EXPECT_EQ(r.msg.type, c.type);
      EXPECT_EQ(r.msg.size, c.size);
      // The payload must exclude the header: for the 1024-frame sound, 8200 minus 8 leaves 8192.
      EXPECT_EQ(r.msg.payload.size(), c.size - kIngestClientHeader);
    }
  }
}

// Every client message, fed one byte at a time, is needed-more until its last byte.
TEST(IngestReaderFromClient, ByteSplitStream) {
  // The types differ in how their length is known: none, fixed, counted in frames and counted in
  // bytes. Each boundary between them is thus crossed one byte at a time.
  std::string stream;
  float frames[6] = {0.5f, -0.5f, 0.25f, -0.25f, 1.0f, -1.0f};
  appendIngestToServer(stream, IngestHello, 3);
  appendIngestTransport(stream, kIngestPlaying | kIngestPositionValid, 12.5);
  appendIngestSound(stream, frames, 3);
  appendIngestText(stream, IngestSignIn, "a@b.c\npw");
  appendIngestToServer(stream, IngestRole, kIngestRoleB);

  std::vector<IngestMessage> got;
  std::string buffer;
  for (char byte : stream) {
    buffer += byte;
    IngestResult r = readIngestFromClient(buffer);
    ASSERT_NE(r.status, IngestRead::Malformed);
    if (r.status == IngestRead::Message) {
      // The buffer starts empty for each message, so a complete one must span all of it. A reader
      // that finished early or late would fail here.
      ASSERT_EQ(r.msg.size, buffer.size());
      got.push_back(r.msg);
      // The payload is a view into buffer, which is cleared below and then refilled. The stored
      // copy drops it, and the content is checked while the bytes are still there.
      got.back().payload = {};
      if (r.msg.type == IngestTransport) {
        EXPECT_DOUBLE_EQ(ingestF64(r.msg.payload.data()), 12.5);
      } else if (r.msg.type == IngestSound) {
        // Three frames of two 4-byte floats take 24 bytes, so offset 20 is the right sample of the
        // last frame.
        EXPECT_EQ(ingestF32(r.msg.payload.data() + 20), -1.0f);
      } else if (r.msg.type == IngestSignIn) {
        EXPECT_EQ(r.msg.payload, "a@b.c\npw");
      }
      buffer.clear();
    }
  }
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].type, IngestHello);
  EXPECT_EQ(got[0].arg, 3u);
  EXPECT_EQ(got[1].arg, kIngestPlaying | kIngestPositionValid);
  EXPECT_EQ(got[2].arg, 3u);
  // The writer fills in the text length: five characters, a newline and two more make 8.
  EXPECT_EQ(got[3].arg, 8u);
  EXPECT_EQ(got[4].type, IngestRole);
  EXPECT_TRUE(buffer.empty());
}

TEST(IngestReaderFromClient, SoundHeaderFollows) {
  float frame[2] = {0, 0};
  std::string sound;
  appendIngestSound(sound, frame, 1);
  // The check needs a full 8-byte header but none of the frames, so a caller can tell that sound
  // follows before its payload has arrived.
  EXPECT_TRUE(ingestSoundHeaderAt(sound));
  EXPECT_TRUE(ingestSoundHeaderAt(sound.substr(0, 8)));
  EXPECT_FALSE(ingestSoundHeaderAt(sound.substr(0, 7)));
  EXPECT_FALSE(ingestSoundHeaderAt(header(IngestTransport, 0)));
  EXPECT_FALSE(ingestSoundHeaderAt(""));
}

TEST(IngestReaderFromServer, Table) {
  // Here arg is free for a value of its own and the length stands apart, so a list with arg 0 can
  // carry 4096 bytes. Sizes add 12 to the payload: the 10-character link gives 22 and "Music"
  // gives 17. Camera pictures have a higher limit of 70000, and both limits are enforced once the
  // 12 header bytes are in.
  std::vector<ClientCase> cases = {
      {"empty", "", IngestRead::NeedMore},
      {"eleven header bytes", ingestToClient(IngestStatus, 1, "x").substr(0, 11),
       IngestRead::NeedMore},
      {"status with link", ingestToClient(IngestStatus, 2, "http://h:1"), IngestRead::Message,
       IngestStatus, 22},
      {"payload not all in", ingestToClient(IngestChatLine, 1, "\nhi").substr(0, 14),
       IngestRead::NeedMore},
      {"payload of 4096", ingestToClient(IngestList, 0, std::string(4096, 'a')),
       IngestRead::Message, IngestList, 4108},
      {"payload of 4097 refused at the header",
       ingestToClient(IngestList, 0, std::string(4097, 'a')).substr(0, 12), IngestRead::Malformed},
      {"camera of 70000", ingestToClient(IngestCamera, 5, std::string(70000, 'j')),
       IngestRead::Message, IngestCamera, 70012},
      {"camera of 70001", ingestToClient(IngestCamera, 5, std::string(70001, 'j')).substr(0, 12),
       IngestRead::Malformed},
      {"hello is client-only", ingestToClient(IngestHello, 3), IngestRead::Malformed},
      {"sound is client-only", ingestToClient(IngestSound, 0), IngestRead::Malformed},
      {"share display both ways", ingestToClient(IngestShareDisplay, 9), IngestRead::Message,
       IngestShareDisplay, 12},
      {"A/B flags with name", ingestToClient(IngestAB, 3, "Music"), IngestRead::Message, IngestAB,
       17},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    IngestResult r = readIngestFromServer(c.bytes);
    EXPECT_EQ(r.status, c.want);
    if (c.want == IngestRead::Message) {
      EXPECT_EQ(r.msg.type, c.type);
      EXPECT_EQ(r.msg.size, c.size);
    }
  }
}

TEST(IngestWriter, TalkStateLevelsRoundTrip) {
  // Both levels are exact in binary, so they can be compared without a tolerance. They lie at
  // offsets 0 and 4 of the payload, and the flags travel in arg.
  std::string msg = ingestTalkState(0x1b, 0.5f, 0.125f);
  IngestResult r = readIngestFromServer(msg);
  ASSERT_EQ(r.status, IngestRead::Message);
  EXPECT_EQ(r.msg.arg, 0x1bu);
  ASSERT_EQ(r.msg.payload.size(), kIngestTalkStateBytes);
  EXPECT_EQ(ingestF32(r.msg.payload.data()), 0.5f);
  EXPECT_EQ(ingestF32(r.msg.payload.data() + 4), 0.125f);
}

}  // namespace
