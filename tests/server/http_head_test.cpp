// Reading a request head and picking it apart.
#include "HttpHead.h"

#include <gtest/gtest.h>

namespace {

// Pins how HttpHead finds the end of a request head and then picks values out of it. read() looks
// for the blank line and reports the length up to and including it; the part readers then work on
// that head, or on the target taken from its first line. Missing values come back as empty
// strings, so a caller can't tell them from values that are present but empty.
TEST(HttpHeadRead, NeedMoreTooLongAndHead) {
  size_t len = 0;
  EXPECT_EQ(HttpHead::read("GET / HTTP/1.1\r\nHost: x\r\n", len), HttpHead::Read::NeedMore);
  EXPECT_EQ(HttpHead::read("", len), HttpHead::Read::NeedMore);
  std::string head = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(HttpHead::read(head + "tail", len), HttpHead::Read::Head);
  EXPECT_EQ(len, head.size());

  // The request line takes 16 bytes and the closing line breaks 4, which leaves 8172 for filler
  // and puts the head exactly on the limit.
  std::string filler(8192 - 4 - 16, 'a');
  std::string exact = "GET / HTTP/1.1\r\n" + filler + "\r\n\r\n";  // 8192 bytes in all
  ASSERT_EQ(exact.size(), 8192u);
  EXPECT_EQ(HttpHead::read(exact, len), HttpHead::Read::Head);
  EXPECT_EQ(HttpHead::read("x" + exact, len), HttpHead::Read::TooLong);
  // With no end in sight, 8192 bytes still wait for more, and one byte further is too long.
  EXPECT_EQ(HttpHead::read(std::string(8192, 'a'), len), HttpHead::Read::NeedMore);
  EXPECT_EQ(HttpHead::read(std::string(8193, 'a'), len), HttpHead::Read::TooLong);
}

TEST(HttpHeadParts, TargetPathHeader) {
  std::string req =
      "GET /ws3?v=abc&pk=00 HTTP/1.1\r\nHost: h\r\nSec-WebSocket-Key:   dGhl  \r\n"
      "X-Empty:\r\nx-rv-prefix: /s/42\r\nHOST: second\r\n\r\n";
  EXPECT_EQ(HttpHead::target(req), "/ws3?v=abc&pk=00");
  EXPECT_EQ(HttpHead::path(HttpHead::target(req)), "/ws3");
  EXPECT_EQ(HttpHead::header(req, "sec-websocket-key"), "dGhl");
  EXPECT_EQ(HttpHead::header(req, "host"), "h");  // the first one
  EXPECT_EQ(HttpHead::header(req, "x-rv-prefix"), "/s/42");
  EXPECT_EQ(HttpHead::header(req, "x-empty"), "");
  EXPECT_EQ(HttpHead::header(req, "cf-ray"), "");
  EXPECT_EQ(HttpHead::header("GET / HTTP/1.1\r\n\r\n", "get / http/1.1"), "");
  EXPECT_EQ(HttpHead::header("cf-ray: 1\r\n\r\n", "cf-ray"), "");  // never the request line
  EXPECT_EQ(HttpHead::target("GARBAGE\r\n\r\n"), "");
}

TEST(HttpHeadParts, QueryValueAndParam) {
  struct Case {
    const char* target;
    const char* name;
    std::string value;
  } cases[] = {
      {"/ws3?v=abc&pk=ff00", "pk", "ff00"},
      {"/ws3?v=abc&pk=ff00", "v", "abc"},
      {"pk=12", "pk", "12"},
      {"/ws3?xpk=1&pk=2", "pk", "2"},
      {"/ws3?k=ab-cd", "k", "ab"},
      {"/ws3?k=", "k", ""},
      {"/ws3?v=1", "k", ""},
  };
  // The '-' ends a value, so ab-cd gives ab, and xpk must not pass for pk.
  for (const auto& c : cases) EXPECT_EQ(HttpHead::queryValue(c.target, c.name), c.value) << c.target;
  std::string longValue(200, 'a');
  EXPECT_EQ(HttpHead::queryValue("/?pk=" + longValue, "pk").size(), 128u);

  EXPECT_TRUE(HttpHead::hasParam("/ws3?fan=1", "fan", "1"));
  EXPECT_TRUE(HttpHead::hasParam("/ws3?a=2&fan=1&b", "fan", "1"));
  EXPECT_FALSE(HttpHead::hasParam("/ws3?fan=0", "fan", "1"));
  // Unlike queryValue, hasParam finds nothing in a target without a question mark.
  EXPECT_FALSE(HttpHead::hasParam("fan=1", "fan", "1"));
  EXPECT_FALSE(HttpHead::hasParam("/ws3?xfan=1", "fan", "1"));
}

TEST(HttpHeadParts, Base64) {
  auto b64 = [](const std::string& s) {
    return HttpHead::base64(reinterpret_cast<const unsigned char*>(s.data()), s.size());
  };
  EXPECT_EQ(b64(""), "");
  EXPECT_EQ(b64("f"), "Zg==");
  EXPECT_EQ(b64("fo"), "Zm8=");
  EXPECT_EQ(b64("foo"), "Zm9v");
  EXPECT_EQ(b64("foobar"), "Zm9vYmFy");
  // The bytes FB FF split into 62, 63 and 60, which covers both + and / as well as single padding.
  EXPECT_EQ(b64("\xFB\xFF"), "+/8=");
}

}  // namespace
