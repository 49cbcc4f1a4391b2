// The listener side's pure pieces: sound block packing, names, reactions, the camera
// picture check, file names and the download head.
#include "FileRules.h"
#include "ListenerMessages.h"
#include "SoundBlock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace {

// One row of the packing table: the input goes to both channels of a single frame, and each
// channel must decode to want.
struct PcmCase {
  const char* name;
  int32_t format;
  float in;
  int32_t want;  // decoded sample
};

// Reads sample i of a packed block as a signed number, where i counts single samples: 0 and 1 are
// the two channels of the first frame. In format 256 three bytes are joined, low byte first, and a
// set bit 23 means negative: 01 00 80 gives 0x800001, less 0x1000000 is -8388607. Any other format
// is read as two bytes, so float blocks must not be passed here.
int32_t sampleAt(const std::string& block, int32_t format, size_t i) {
  const auto* p = reinterpret_cast<const uint8_t*>(block.data());
  if (format == 256) {
    int32_t v = p[3 * i] | (p[3 * i + 1] << 8) | (p[3 * i + 2] << 16);
    return v & 0x800000 ? v - 0x1000000 : v;
  }
  return static_cast<int16_t>(p[2 * i] | (p[2 * i + 1] << 8));
}

// The 16-bit rows lie far past full scale on purpose. Dither may move a 16-bit sample by a step,
// so only a clamped result can be compared exactly.
TEST(SoundBlockPcm, FormatsCodeAndClampSamples) {
  const PcmCase cases[] = {
      {"24-bit full scale", 256, 1.0f, 8388607},
      {"24-bit clamps above 1", 256, 1.7f, 8388607},
      {"24-bit clamps below -1", 256, -3.0f, -8388607},
      {"24-bit half", 256, 0.5f, 4194304},
      {"16-bit clamps", 512, 2.0f, 32767},
      {"16-bit negative clamps", 512, -2.0f, -32768},
  };
  for (const auto& c : cases) {
    float frames[2] = {c.in, c.in};
    uint32_t state = 0x1234567;
    std::string out;
    SoundBlock::appendPcm(out, frames, 1, c.format, state);
    // This has to stop the test on failure, because sampleAt indexes the block without a bounds
    // check.
    ASSERT_EQ(out.size(), SoundBlock::frameBytes(c.format)) << c.name;
    EXPECT_EQ(sampleAt(out, c.format, 0), c.want) << c.name;
    EXPECT_EQ(sampleAt(out, c.format, 1), c.want) << c.name;
  }
  // Two stereo frames of 4-byte floats make 16 bytes. The 1.5 shows that format 0 does not clamp,
  // unlike the formats in the table.
  float f[4] = {0.25f, -0.5f, 1.5f, 0.0f};
  uint32_t state = 1;
  std::string out;
  SoundBlock::appendPcm(out, f, 2, 0, state);
  ASSERT_EQ(out.size(), 16u);
  EXPECT_EQ(std::memcmp(out.data(), f, 16), 0) << "32-bit float passes unchanged, unclamped";
}

TEST(SoundBlockPcm, SixteenBitSilenceCarriesAtMostOneStepOfDither) {
  std::vector<float> silence(2048, 0.0f);
  uint32_t state = 0x1234567;
  std::string out;
  SoundBlock::appendPcm(out, silence.data(), 1024, 512, state);
  bool nonZero = false;
  // 1024 stereo frames hold 2048 samples. Each must be -1, 0 or 1, and at least one must differ
  // from 0, or a packer without dither would pass too.
  for (size_t i = 0; i < 2048; ++i) {
    int32_t v = sampleAt(out, 512, i);
    EXPECT_LE(std::abs(v), 1);
    nonZero |= v != 0;
  }
  EXPECT_TRUE(nonZero) << "the dither is there";
  EXPECT_NE(state, 0x1234567u) << "one shared state advances";
}

TEST(SoundBlockHead, FormatBitsReplacedOthersKept) {
  std::string out;
  // The incoming flags already carry a format bit, 0x400. Asking for format 512 must clear it and
  // set 0x200, so 0x10C03 becomes 0x10A03 with the remaining bits untouched.
  SoundBlock::appendHead(out, 0xA1B2C3D4, 0x10803 | 0x400, 12.5, 512);
  ASSERT_EQ(out.size(), 16u);
  uint32_t counter, flags;
  double pos;
  // The head is the counter at byte 0, the flags at 4 and the position at 8. They are copied out
  // because a string's bytes need not be aligned for a double.
  std::memcpy(&counter, out.data(), 4);
  std::memcpy(&flags, out.data() + 4, 4);
  std::memcpy(&pos, out.data() + 8, 8);
  EXPECT_EQ(counter, 0xA1B2C3D4u);
  EXPECT_EQ(flags, 0x10803u | 0x200u);
  EXPECT_EQ(pos, 12.5);
}

// The limit is 24 bytes, not letters, and a letter that would cross it is dropped whole. Control
// characters become spaces, a byte that is not valid UTF-8 becomes the replacement character, and
// trailing spaces survive only when keep is true.
TEST(ListenerNames, Cleaning) {
  struct Case {
    const char* in;
    bool keep;
    const char* want;
  } cases[] = {
      {"abcdefghijklmnopqrstuvwxyzABCD", false, "abcdefghijklmnopqrstuvwx"},
      {"     ", false, ""},
      {"Ann  ", false, "Ann"},
      {"Ann  ", true, "Ann  "},
      {"a\x1f" "b\nc\td", false, "a b c d"},
      {"\xff" "x", false, "\xEF\xBF\xBD" "x"},
      // 23 ASCII bytes then a 2-byte letter: cut before the letter.
      {"aaaaaaaaaaaaaaaaaaaaaaa\xC3\xA9", false, "aaaaaaaaaaaaaaaaaaaaaaa"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ListenerMessages::cleanName(c.in, c.keep), c.want) << c.in;
  }
}

// The match is on the exact bytes, so an emoji that merely looks the same gives -1, as does empty
// text.
TEST(ListenerReactions, OnlyTheSixExactEmoji) {
  EXPECT_EQ(ListenerMessages::reactionIndex("\xE2\x9D\xA4\xEF\xB8\x8F"), 2);
  EXPECT_EQ(ListenerMessages::reactionIndex("\xE2\x9D\xA4"), -1) << "heart without selector";
  EXPECT_EQ(ListenerMessages::reactionIndex("\xF0\x9F\x9B\x91"), 5);
  EXPECT_STREQ(ListenerMessages::kSay[4], "\xF0\x9F\x94\x81 Play that again");
  EXPECT_EQ(ListenerMessages::reactionIndex(""), -1);
}

// Builds just enough of a JPEG for the size reader: the start marker, an optional APP0 segment and
// a baseline frame header. The height comes before the width, both high byte first: 640 is written
// as 02 80. The frame header declares 17 bytes, 7 of them up to the end of the width, and the
// filler covers the other 10.
std::string jpegHead(uint16_t w, uint16_t h, bool withApp = true) {
  std::string j = "\xFF\xD8";
  // The explicit length is needed because the segment contains a zero byte, at which a plain C
  // string would end.
  if (withApp) j += std::string("\xFF\xE0\x00\x06JFIF", 8);
  j += std::string("\xFF\xC0\x00\x11\x08", 5);
  j += static_cast<char>(h >> 8);
  j += static_cast<char>(h & 0xFF);
  j += static_cast<char>(w >> 8);
  j += static_cast<char>(w & 0xFF);
  j += std::string(12, '\x01');
  return j;
}

TEST(CameraPictures, DeclaredSizeIsRead) {
  uint32_t w = 0, h = 0;
  ASSERT_TRUE(ListenerMessages::jpegSize(jpegHead(640, 480), 0, w, h));
  EXPECT_EQ(w, 640u);
  EXPECT_EQ(h, 480u);
  // The picture starts at byte 4, after a four-letter tag, and has no APP0 segment. 65535 is the
  // largest width the two-byte field can hold.
  ASSERT_TRUE(ListenerMessages::jpegSize("VIDE" + jpegHead(65535, 2, false), 4, w, h));
  EXPECT_EQ(w, 65535u);
  EXPECT_FALSE(ListenerMessages::jpegSize(std::string("\xFF\xD8\xFF\xDA\x00\x02", 6), 0, w, h))
      << "scan before any frame header";
  // The start marker takes 2 bytes and APP0 8, so 14 bytes end right after the frame header's
  // length, before any dimension.
  EXPECT_FALSE(ListenerMessages::jpegSize(jpegHead(8, 8).substr(0, 14), 0, w, h)) << "cut short";
  EXPECT_FALSE(ListenerMessages::jpegSize("not a jpeg", 0, w, h));
}

TEST(PeerCamera, FrameLayout) {
  std::string f = ListenerMessages::peerCameraFrame(12, std::string(70, 'n'), "JPEG");
  // The tag, a 4-byte number with its low byte first, one length byte, the name and the picture
  // follow each other without padding. The 70-letter name is cut to 60 and the length byte gives
  // the cut length, so the picture starts at 4 + 4 + 1 + 60 = 69.
  ASSERT_EQ(f.size(), 4u + 4 + 1 + 60 + 4);
  EXPECT_EQ(f.substr(0, 4), "PCAM");
  EXPECT_EQ(static_cast<uint8_t>(f[4]), 12);
  EXPECT_EQ(static_cast<uint8_t>(f[8]), 60);
  EXPECT_EQ(f.substr(69), "JPEG");
}

// Only the part after the last slash or backslash is kept. Leading dots and spaces, trailing
// spaces and control characters go, a colon becomes a dash, and a name with nothing left becomes
// "file". Long names are cut to 120 bytes.
TEST(FileNames, Cleaning) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"../../etc/passwd", "passwd"},
      {"C:\\Music\\take:1.wav", "take-1.wav"},
      {"     ", "file"},
      {".hidden.wav", "hidden.wav"},
      {". . .x", "x"},
      {"mix.wav  ", "mix.wav"},
      {"a\x01\x7f" "b.wav", "ab.wav"},
      {"", "file"},
  };
  for (const auto& c : cases) EXPECT_EQ(FileRules::cleanFileName(c.in), c.want) << c.in;
  EXPECT_EQ(FileRules::cleanFileName(std::string(200, 'a')).size(), 120u);
}

// The decision rests on the text after a dot: "a.deb" is blocked, but "pkg" without a dot is just
// a name.
TEST(FileNames, BlockedExtensionsIgnoreCase) {
  struct Case {
    const char* name;
    bool blocked;
  } cases[] = {
      {"take.WAV", false}, {"setup.PKG", true}, {"run.sh", true},      {"x.desktop", true},
      {"a.AppImage", true}, {"lib.so", true},    {"tool.py", true},     {"noext", false},
      {"song.mp3", false},  {"pkg", false},      {"a.deb", true},       {"b.dylib", true},
  };
  for (const auto& c : cases) EXPECT_EQ(FileRules::blockedFile(c.name), c.blocked) << c.name;
}

TEST(FileDownload, HeadCarriesBothNameForms) {
  // The plain form replaces each byte outside ASCII and each quote with an underscore, so the
  // two-byte letter gives two. The second form percent-encodes the same bytes and loses nothing.
  std::string head = FileRules::downloadHead("caf\xC3\xA9 \"1\".wav", 42);
  EXPECT_NE(head.find("filename=\"caf__ _1_.wav\"; filename*=UTF-8''caf%C3%A9%20%221%22.wav\r\n"),
            std::string::npos)
      << head;
  // Searching backwards from position 0 can match only at the start, so this checks a prefix.
  EXPECT_EQ(head.rfind("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n", 0), 0u);
  EXPECT_NE(head.find("\r\nConnection: close\r\nContent-Length: 42\r\n\r\n"), std::string::npos);
}

TEST(UploadFrames, SixteenBitLengthUpTo65535) {
  std::string f = "\x82\xFE\xFF\xFF";
  f += std::string(4, '\0');  // mask of zeros
  f += std::string(65535, 'z');
  WsFrame frame;
  size_t used = 0;
  ASSERT_EQ(FileRules::readUploadFrame(f, frame, used), WsRead::Frame);
  EXPECT_EQ(frame.payload.size(), 65535u);
  // The count covers the header as well as the payload: 2 + 2 + 4 + 65535 = 65543 bytes, which is
  // what the caller has to remove from its buffer.
  EXPECT_EQ(used, f.size());
  // Two bytes are enough for a refusal; the reader does not wait for the longer length field that
  // 0x7F announces.
  EXPECT_EQ(FileRules::readUploadFrame(std::string("\x82\x7F", 2), frame, used),
            WsRead::Malformed);
  EXPECT_EQ(FileRules::readUploadFrame(f.substr(0, 100), frame, used), WsRead::NeedMore);
}

}  // namespace
