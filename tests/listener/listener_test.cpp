// The listener protocol over socket pairs: messages, sound blocks, voices, cameras
// and pictures, with a stepped clock.
#include "Fixture.h"
#include "OpusCodec.h"

#include <cmath>

namespace {

using ListenerTest = ServerFixture;

// The UTF-8 bytes of the thumbs-up emoji.
const char kThumbs[] = "\xF0\x9F\x91\x8D";

TEST_F(ListenerTest, ChatWindowNamesAndEcho) {
  auto a = listener();
  auto b = listener();
  std::vector<std::pair<std::string, std::string>> heard;
  s.events().onListenerChat = [&](std::string n, std::string t) { heard.emplace_back(n, t); };

  // 30 letters are sent and the first 24 are kept.
  a->text("{\"type\":\"name\",\"name\":\"abcdefghijklmnopqrstuvwxyzABCD\"}");
  a->text("{\"type\":\"name\",\"name\":\"    \"}");  // only spaces: the old name stays
  pass();
  EXPECT_EQ(conn(*a)->name, "abcdefghijklmnopqrstuvwx");

  for (int i = 0; i < 9; ++i) a->text("{\"type\":\"chat\",\"text\":\"m" + std::to_string(i) + "\"}");
  pass();
  auto got = b->texts();
  ASSERT_EQ(got.size(), 8u) << "the ninth text in 5 s is dropped";
  EXPECT_EQ(got[0],
            "{\"type\":\"chat\",\"from\":\"listener\",\"name\":\"abcdefghijklmnopqrstuvwx\",\"text\":\"m0\"}");
  EXPECT_TRUE(a->texts().empty()) << "the sender gets no copy";
  // The studio's callback follows the same limit as the other listeners: the ninth text does not
  // reach it either.
  EXPECT_EQ(heard.size(), 8u);
  // One millisecond past the five-second window.
  now += 5001;
  // A chat message can carry a name, which is used for that same message. The JSON escape comes
  // out as two UTF-8 bytes, and the trailing space is kept.
  a->text("{\"type\":\"chat\",\"text\":\"again\",\"name\":\"Zo\\u00e9 \"}");
  pass();
  got = b->texts();
  ASSERT_EQ(got.size(), 1u) << "a new window counts from zero";
  EXPECT_NE(got[0].find("\"name\":\"Zo\xC3\xA9 \",\"text\":\"again\""), std::string::npos) << got[0];

  // Signed out: the text comes back to its sender and reaches nobody else.
  s.accountState.store(0);
  a->text("{\"type\":\"chat\",\"text\":\"hi\"}");
  a->text("{\"type\":\"ping\",\"t\":5}");
  pass();
  EXPECT_EQ(a->texts(), (std::vector<std::string>{"{\"type\":\"chat\",\"text\":\"hi\"}",
                                                  "{\"type\":\"ping\",\"t\":5}"}));
  EXPECT_TRUE(b->texts().empty());
}

TEST_F(ListenerTest, ReactionsSpacedAndNamedAsGuests) {
  auto a = listener();
  auto b = listener();
  a->text(std::string("{\"type\":\"react\",\"e\":\"") + kThumbs + "\"}");
  pass();
  // At 599 ms the second reaction is dropped. One more millisecond makes 600 and the next is let
  // through, so a dropped reaction does not restart the wait.
  now += 599;
  a->text(std::string("{\"type\":\"react\",\"e\":\"") + kThumbs + "\"}");
  pass();
  now += 1;
  a->text("{\"type\":\"react\",\"e\":\"\xE2\x9D\xA4\"}");  // heart without the selector
  // The heart before it is not passed on and does not use up the interval either, so this one,
  // sent in the same pass, still gets through.
  a->text("{\"type\":\"react\",\"e\":\"\xF0\x9F\x94\x81\"}");
  pass();
  auto got = b->texts();
  ASSERT_EQ(got.size(), 2u);
  // This listener never set a name, so the server supplies one.
  EXPECT_EQ(got[0], std::string("{\"type\":\"react\",\"e\":\"") + kThumbs + "\",\"name\":\"Guest 1\"}");
  auto lines = s.chatLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().text, "\xF0\x9F\x94\x81 Play that again");
  EXPECT_EQ(lines.back().name, "Guest 1");
}

TEST_F(ListenerTest, FormatAbAndClientMessages) {
  auto a = listener();
  struct Case {
    const char* value;
    int32_t format;
  } cases[] = {{"f32", 0}, {"s16", 512}, {"aac", 1024}, {"wav", 256}, {"s24", 256}};
  // The unknown value wav comes right after aac and gives 256, so an unknown format selects 24-bit
  // rather than keeping the old choice. Apart from f32, which is 0, the numbers are the format
  // bits found in the block headers: 0x100, 0x200 and 0x400.
  for (const auto& c : cases) {
    a->text(std::string("{\"type\":\"format\",\"value\":\"") + c.value + "\"}");
    pass();
    EXPECT_EQ(conn(*a)->sound.format, c.format) << c.value;
  }
  s.accountState.store(0);
  a->text("{\"type\":\"format\",\"value\":\"f32\"}");
  pass();
  EXPECT_EQ(conn(*a)->sound.format, 512) << "signed out forces 16-bit";
  s.accountState.store(2);

  a->text("{\"type\":\"ab\",\"b\":true}");
  pass();
  EXPECT_EQ(s.requestedSide(), 1);
  s.setListenersMaySwitch(false);
  a->text("{\"type\":\"ab\",\"b\":false}");
  pass();
  // The side was 1 before the refused message, so a value of 0 would show that it got through.
  EXPECT_EQ(s.requestedSide(), 1) << "ignored while listeners may not switch";
  a->text("{\"type\":\"client\",\"app\":\"x\"}");
  pass();
  EXPECT_TRUE(conn(*a)->appClient);
  EXPECT_TRUE(a->texts().empty()) << "none of these is echoed";
}

// Interleaved stereo with the same 1000 Hz sine in both channels, 48 frames to a cycle at 48000
// Hz. The result holds two floats per frame.
std::vector<float> tone(size_t frames, float amplitude) {
  std::vector<float> f(frames * 2);
  for (size_t i = 0; i < frames; ++i) {
    f[2 * i] = f[2 * i + 1] = amplitude * std::sin(2 * M_PI * 1000.0 * double(i) / 48000.0);
  }
  return f;
}

TEST_F(ListenerTest, BlocksInEveryFormatWithCounters) {
  auto f32 = listener();
  auto s24 = listener();
  auto s16 = listener();
  auto aac = listener();
  f32->text("{\"type\":\"format\",\"value\":\"f32\"}");
  s16->text("{\"type\":\"format\",\"value\":\"s16\"}");
  aac->text("{\"type\":\"format\",\"value\":\"aac\"}");
  pass();
  // 1500 frames are split into a block of 1024 and one of 476. The second listener sent no format
  // message and gets 24-bit, the default.
  feed(tone(1500, 0.5f));
  pass();
  struct Case {
    Peer* peer;
    size_t bytesPerFrame;
    uint32_t bits;
  } cases[] = {{f32.get(), 8, 0}, {s24.get(), 6, 0x100}, {s16.get(), 4, 0x200}};
  for (const auto& c : cases) {
    auto blocks = c.peer->binaries();
    ASSERT_EQ(blocks.size(), 2u) << c.bits;
    // A block starts with a 16-byte header: the number of its first frame at offset 0 and the
    // flags at offset 4. The counter runs in frames, so it is the same in every format.
    EXPECT_EQ(u32(blocks[0], 0), 0u);
    EXPECT_EQ(u32(blocks[1], 0), 1024u);
    EXPECT_EQ(blocks[0].size(), 16 + 1024 * c.bytesPerFrame);
    EXPECT_EQ(blocks[1].size(), 16 + 476 * c.bytesPerFrame);
    EXPECT_EQ(u32(blocks[0], 4) & 0x700, c.bits);
  }
  // AAC: packets of 1024 frames as [u16 length][packet]; the encoder's delay holds the
  // first ones back, so only later blocks carry them.
  for (int i = 0; i < 8; ++i) {
    feed(tone(1024, 0.5f));
    pass();
  }
  size_t packets = 0;
  for (const std::string& b : aac->binaries()) {
    EXPECT_EQ(u32(b, 4) & 0x700, 0x400u);
    size_t at = 16;
    while (at + 2 <= b.size()) {
      // The length is little-endian: bytes 0x2C and 0x01 mean 300. A zero length is ruled out, and
      // each step moves past the two length bytes and the packet.
      size_t len = uint8_t(b[at]) | (uint8_t(b[at + 1]) << 8);
      ASSERT_GE(len, 1u);
      at += 2 + len;
      ++packets;
    }
    EXPECT_EQ(at, b.size()) << "the payload is whole packets";
  }
  // 1500 + 8 * 1024 = 9692 frames were fed, enough for nine whole packets, so asking for five
  // leaves room for the encoder's delay.
  EXPECT_GE(packets, 5u);
}

TEST_F(ListenerTest, AacFallsBackTo16BitAtOtherRates) {
  // The rate is changed before the listener joins and asks for AAC, so no block goes out at the
  // old rate.
  s.sampleRate.store(96000);
  auto a = listener();
  a->text("{\"type\":\"format\",\"value\":\"aac\"}");
  pass();
  feed(tone(1024, 0.5f));
  pass();
  auto blocks = a->binaries();
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(u32(blocks[0], 4) & 0x700, 0x200u);
  // The stored choice changes as well, not only the format of this one block.
  EXPECT_EQ(conn(*a)->sound.format, 512);
}

TEST_F(ListenerTest, SilentBlocksIgnoreQueuesOfDeadConnections) {
  auto gone = listener();
  auto a = listener();
  pass();
  auto* c = conn(*gone);
  // 40000 queued samples would be enough to start silent blocks for the other listener if this
  // connection were alive.
  c->voice.buffer.assign(40000, 0.1f);
  c->dead = true;
  pass();
  EXPECT_TRUE(a->binaries().empty()) << "a dead connection's queue never drains, so it sends nothing";
}

TEST_F(ListenerTest, NothingFlowsWithoutListenerSignInOrSharing) {
  feed(tone(2000, 0.5f));
  pass();
  // Were the ring left full, the first listener to join would start with 2000 old frames.
  EXPECT_EQ(s.mixRingForTest().available(), 0u) << "the ring is consumed with nobody listening";
  auto a = listener();
  s.setSharing(false);
  feed(tone(1000, 0.5f));
  pass();
  EXPECT_TRUE(a->binaries().empty());
  s.setSharing(true);
  s.accountState.store(0);
  // No message arrives from the listener here, so the changed state and version are all the pass
  // has to act on when it moves the format to 16-bit.
  s.accountVersion.fetch_add(1);
  feed(tone(1000, 0.5f));
  pass();
  EXPECT_TRUE(a->binaries().empty());
  EXPECT_EQ(s.mixRingForTest().available(), 0u);
  EXPECT_EQ(conn(*a)->sound.format, 512) << "a sign-out takes listeners to 16-bit";
}

TEST_F(ListenerTest, VoicesReachOthersNotThemselves) {
  auto talker = listener();
  auto other = listener();
  auto fan = join("/ws3?fan=1&v=fan0", "X-Rv-Fan-Key: 0123456789abcdef0123456789abcdef\r\n");
  s.setFanKey("0123456789abcdef0123456789abcdef");
  // Joined again now that the server has been given the key that the header carries.
  fan = join("/ws3?fan=1&v=fan0", "X-Rv-Fan-Key: 0123456789abcdef0123456789abcdef\r\n");
  ASSERT_TRUE(conn(*fan)->fan);
  for (Peer* p : {talker.get(), other.get(), fan.get()}) p->text("{\"type\":\"format\",\"value\":\"f32\"}");
  pass();
  // Drops whatever arrived on joining, so that binaries() below returns only what follows.
  fan->frames();

  // At 24000 Hz into a 48000 Hz session each sample is queued twice.
  talker->binary(talkFrame(24000, std::vector<int16_t>(100, 1000)));
  pass();
  EXPECT_EQ(conn(*talker)->voice.buffer.size(), 200u);
  talker->binary(talkFrame(96000, std::vector<int16_t>(100, 1000)));
  pass();
  EXPECT_EQ(conn(*talker)->voice.buffer.size(), 250u) << "at 96000 Hz every second one";
  // The studio gets an entry for each voice frame, holding the connection's id and the sample
  // count.
  ASSERT_EQ(talk.voices.size(), 2u);
  EXPECT_EQ(talk.voices[0].first, talker->id);

  // 50 ms plus one block primes the queue; then the others hear it.
  talker->binary(talkFrame(48000, std::vector<int16_t>(4000, 16384)));
  // 2048 floats are 1024 silent stereo frames, exactly one block, so any sound in it comes from a
  // voice.
  feed(std::vector<float>(2048, 0.0f));
  pass();
  auto heard = other->binaries();
  auto own = talker->binaries();
  auto feed0 = fan->binaries();
  ASSERT_EQ(heard.size(), 1u);
  ASSERT_EQ(own.size(), 1u);
  ASSERT_EQ(feed0.size(), 1u);
  float first;
  // Reads the last frame of the block: 16 header bytes plus 1023 frames of 8 bytes. The first 250
  // queued samples are the quiet ones from above, about 0.03, so an early frame would not show the
  // 0.5.
  std::memcpy(&first, heard[0].data() + 16 + 8 * 1023, 4);
  EXPECT_NEAR(first, 0.5f, 1e-4) << "the other listener hears the voice";
  std::memcpy(&first, own[0].data() + 16 + 8 * 1023, 4);
  EXPECT_EQ(first, 0.0f) << "the talker does not hear itself";
  EXPECT_EQ(u32(feed0[0], 4) & 0x10000, 0x10000u) << "the relay feed's studio-only copy";

  // Muted: the voice is dropped before anything hears it.
  s.setListenerMuted(talker->id, true);
  pass();
  size_t before = talk.voices.size();
  talker->binary(talkFrame(48000, std::vector<int16_t>(100, 1)));
  pass();
  EXPECT_EQ(talk.voices.size(), before);
  // A voice that stopped is dropped after 500 ms.
  now += 501;
  pass();
  EXPECT_TRUE(conn(*talker)->voice.buffer.empty());
}

TEST_F(ListenerTest, VoiceBacklogAndTalkOverPlayGate) {
  auto a = listener();
  // Three seconds at once leave the newest 100 ms.
  for (int i = 0; i < 18; ++i) a->binary(talkFrame(48000, std::vector<int16_t>(8000, 1)));
  pass();
  auto* c = conn(*a);
  // Samples before the cursor have already been played and stay in the buffer for a while, so the
  // waiting amount is the size minus the cursor. 24000 samples are half a second.
  EXPECT_LE(c->voice.buffer.size() - c->voice.cursor, 24000u);
  a->binary(talkFrame(48000, std::vector<int16_t>(8192, 1)));
  a->binary(talkFrame(48000, std::vector<int16_t>(8193, 1)));  // too long: not queued
  a->binary(talkFrame(7999, std::vector<int16_t>(10, 1)));     // rate out of range
  pass();
  EXPECT_LE(c->voice.buffer.size() - c->voice.cursor, 24000u);

  // With talk-over-play off, the studio playing drops voices (not an app client's).
  s.talkOverPlay.store(false);
  transport(kIngestPlaying);
  pass();
  // Without this the next check would prove nothing, as voices pass freely while the studio is
  // stopped.
  ASSERT_TRUE(s.musicPlaying());
  size_t before = talk.voices.size();
  a->binary(talkFrame(48000, std::vector<int16_t>(10, 1)));
  pass();
  EXPECT_EQ(talk.voices.size(), before);
  a->text("{\"type\":\"client\",\"app\":\"yes\"}");
  a->binary(talkFrame(48000, std::vector<int16_t>(10, 1)));
  // Playing is reported again so that the voice is let through because of the client message and
  // not because the studio seems to have stopped.
  transport(kIngestPlaying);
  pass();
  EXPECT_EQ(talk.voices.size(), before + 1);
}

TEST_F(ListenerTest, VoiceAloneIsCarriedBySilentBlocks) {
  auto a = listener();
  auto b = listener();
  b->text("{\"type\":\"format\",\"value\":\"f32\"}");
  pass();
  // No mix is fed in this test, so the voice itself has to cause the blocks.
  a->binary(talkFrame(48000, std::vector<int16_t>(6000, 8192)));
  pass();
  auto blocks = b->binaries();
  ASSERT_FALSE(blocks.empty());
  size_t frames = 0;
  // Less the 16-byte header, a 32-bit float stereo frame takes 8 bytes.
  for (auto& blk : blocks) frames += (blk.size() - 16) / 8;
  // Blocks of 1024 go out while more than 50 ms would stay queued behind them.
  EXPECT_EQ(frames, 3072u);
  // 6000 samples shrink to 4976, 3952 and 2928. A fourth block would leave 1904, less than the
  // 2400 that make 50 ms, so sending stops after three.
  EXPECT_EQ(conn(*a)->voice.buffer.size() - conn(*a)->voice.cursor, 2928u);
}

TEST_F(ListenerTest, StudioMicrophoneReachesListenersWhileStopped) {
  auto a = listener();
  a->text("{\"type\":\"format\",\"value\":\"f32\"}");
  pass();
  talk.live = true;
  // Neither a mix nor a listener's voice is present, so the live microphone is the only source of
  // sound.
  for (int i = 0; i < 3000; ++i) talk.mic.push_back(0.3f);
  pass();
  auto blocks = a->binaries();
  ASSERT_FALSE(blocks.empty());
  float v;
  std::memcpy(&v, blocks.back().data() + 16, 4);
  EXPECT_GT(v, 0.2f) << "the microphone is levelled and heard";
  // At most 255 samples may stay behind, so at least 2745 of the 3000 were taken.
  EXPECT_LT(talk.mic.size(), 256u);
}

TEST_F(ListenerTest, RelayVoicesTravelAsOpus) {
  auto relay = listener("&ctl=1");
  auto talker = listener();
  // The relay has to switch this on before voices are sent to it as Opus; the assertion below
  // makes sure that the flag was set.
  relay->text("{\"type\":\"rtc\",\"on\":true}");
  pass();
  ASSERT_TRUE(conn(*relay)->rtc);
  std::vector<int16_t> voice(4000);
  for (size_t i = 0; i < voice.size(); ++i) voice[i] = int16_t(8000 * std::sin(2 * M_PI * 440 * double(i) / 48000));
  talker->binary(talkFrame(48000, voice));
  feed(std::vector<float>(2048, 0.0f));
  pass();
  std::vector<std::string> opus;
  for (auto& b : relay->binaries()) {
    // Other binary messages to the relay are skipped; the four-byte tag is cut off to leave the
    // bare packet.
    if (b.compare(0, 4, "OPUS") == 0) opus.push_back(b.substr(4));
  }
  // A 20 ms packet takes 960 samples, so 64 of the 1024 are left over, too few for a second one.
  ASSERT_EQ(opus.size(), 1u) << "1024 samples at 48 kHz make one 20 ms packet";
  auto decoder = OpusVoiceDecoder::create();
  // 5760 samples are 120 ms at 48000 Hz, the longest an Opus packet can be, so the buffer fits any
  // packet.
  std::vector<int16_t> pcm(5760);
  EXPECT_EQ(decoder->decode(reinterpret_cast<const unsigned char*>(opus[0].data()), opus[0].size(),
                            pcm.data(), pcm.size()),
            960u);

  // The relay's voice frames are decoded, heard by the studio and queued for the others.
  auto encoder = OpusVoiceEncoder::create();
  std::vector<float> tone(960);
  for (size_t i = 0; i < tone.size(); ++i) tone[i] = 0.3f * float(std::sin(2 * M_PI * 440 * double(i) / 48000));
  unsigned char packet[1500];
  size_t n = encoder->encode(tone.data(), packet, sizeof packet);
  // Packets of one byte are refused below, so the good one has to be longer for the check to mean
  // anything.
  ASSERT_GT(n, 1u);
  // Removes the entry from the talker's own frame above, so that the count below covers only the
  // relay's frames.
  talk.voices.clear();
  relay->binary("OPUS" + std::string(reinterpret_cast<char*>(packet), n));
  // Four frames are sent and one counts. Payloads of 1 and 1401 bytes are outside the accepted
  // sizes, and the last one is valid but comes from an ordinary listener.
  relay->binary("OPUS" + std::string(1, 'x'));
  relay->binary("OPUS" + std::string(1401, 'x'));
  talker->binary("OPUS" + std::string(reinterpret_cast<char*>(packet), n));  // pages cannot
  pass();
  ASSERT_EQ(talk.voices.size(), 1u);
  EXPECT_EQ(talk.voices[0], (std::pair<int32_t, uint32_t>{relay->id, 960}));
  EXPECT_EQ(conn(*relay)->voice.buffer.size(), 960u);
}

// Builds just enough of a JPEG for its size to be read: start marker, frame header, filler and end
// marker, with no real image data. Height comes before width, high byte first, so 320 is written
// as 0x01 0x40. The frame header needs an explicit length of 5 because it contains a zero byte,
// which would otherwise end the string.
std::string jpeg(uint16_t w, uint16_t h) {
  std::string j = "\xFF\xD8";
  j += std::string("\xFF\xC0\x00\x11\x08", 5);
  j += char(h >> 8);
  j += char(h & 0xFF);
  j += char(w >> 8);
  j += char(w & 0xFF);
  j += std::string(12, '\x01');
  j += "\xFF\xD9";
  return j;
}

TEST_F(ListenerTest, CamerasReachPeersButNotOwnerOrControl) {
  std::vector<std::string> seen;
  s.events().onListenerVideo = [&](int32_t, std::string, std::string j) { seen.push_back(j); };
  auto owner = listener();
  auto peer = listener();
  auto control = listener("&ctl=1");
  owner->binary("VIDE" + jpeg(320, 240));
  pass();
  auto got = peer->binaries();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].substr(0, 4), "PCAM");
  // The camera message is a four-byte tag, the owner's connection id as 32 bits, one byte of name
  // length at offset 8, the name and then the picture.
  EXPECT_EQ(u32(got[0], 4), uint32_t(owner->id));
  EXPECT_TRUE(owner->binaries().empty());
  EXPECT_TRUE(control->binaries().empty());
  ASSERT_EQ(seen.size(), 1u);

  now += 100;  // a picture within 200 ms goes to the studio only; off goes at once
  owner->binary("VIDE" + jpeg(320, 240));
  pass();
  EXPECT_TRUE(peer->binaries().empty());
  owner->binary("VIDE");
  pass();
  got = peer->binaries();
  ASSERT_EQ(got.size(), 1u);
  // Nine fixed bytes plus the name; a single further byte would mean that a picture was attached.
  EXPECT_EQ(got[0].size(), 9u + uint8_t(got[0][8])) << "the off form carries no picture";
  // The first picture, the one inside the 200 ms and the off message all reached the studio.
  EXPECT_EQ(seen.size(), 3u);

  now += 100;
  owner->binary("VIDE" + jpeg(60000, 60000));  // forged size: refused before decoding
  // Only the start marker, so no size can be read from it.
  owner->binary(std::string("VIDE\xFF\xD8", 6));
  pass();
  EXPECT_EQ(seen.size(), 3u);

  // A picture in pieces may not grow past one frame's limit.
  std::string big = "VIDE" + jpeg(8, 8) + std::string(61000, 'x');
  // The first frame is binary and marked unfinished; opcode 0 continues it and ends the message.
  owner->send(Peer::masked(2, big.substr(0, 40000), false) +
              Peer::masked(0, big.substr(40000), true));
  pass(2);
  owner->drain();
  EXPECT_TRUE(owner->closed);
}

TEST_F(ListenerTest, PicturesWaitForKeysAndMatchTheirVariant) {
  s.setChannelShared(0, true);
  // h=1 asks for H.264 and lo=1 for the light variant of it; a connection with neither gets JPEG
  // pictures.
  auto full = join("/ws3/screen?v=a&h=1");
  auto light = join("/ws3/screen?v=b&h=1&lo=1");
  auto tiles = join("/ws3/screen?v=c");
  pass();
  for (Peer* p : {full.get(), light.get(), tiles.get()}) p->frames();
  // An 8-byte header with the flags in its first byte, then 100 equal bytes, so the byte at offset
  // 8 tells which picture arrived. Flag 0x1 marks a key picture, 0x4 H.264 and 0x8 the light
  // variant.
  auto picture = [](uint8_t flags, char fill) {
    std::string f(8, '\0');
    f[0] = char(flags);
    return f + std::string(100, fill);
  };
  // Nobody may get this one: a delta builds on earlier pictures, so a viewer without a key could
  // not decode it.
  s.sendScreen(picture(0x4, 'd'), false);       // H.264 delta before any key
  s.sendScreen(picture(0x4 | 0x1, 'k'), true);  // H.264 key
  s.sendScreen(picture(0x4, 'e'), false);
  s.sendScreen(picture(0x4 | 0x8 | 0x1, 'l'), true);  // light key
  s.sendScreen(picture(0x1, 'j'), true);              // JPEG key
  pass();
  auto f = full->binaries();
  // The full viewer gets its key and the delta behind it, but neither the light key nor the JPEG.
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0][8], 'k');
  EXPECT_EQ(f[1][8], 'e');
  auto l = light->binaries();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0][8], 'l');
  auto t = tiles->binaries();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0][8], 'j');

  // A state change for a channel reaches picture viewers as a text message, without any new
  // picture.
  s.pictureDemand().setScreenState(0, 3);
  pass();
  EXPECT_EQ(full->texts(), (std::vector<std::string>{"{\"type\":\"screen\",\"state\":3,\"ch\":0}"}));
}

}  // namespace
