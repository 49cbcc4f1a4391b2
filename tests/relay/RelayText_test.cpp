// The relay's pure helpers: framing, options, URLs and paths, keys, downloads, usage.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "AccountsReply.h"
#include "Download.h"
#include "Log.h"
#include "MuxFrame.h"
#include "Options.h"
#include "SessionKeys.h"
#include "Url.h"
#include "Usage.h"

using namespace rv;
using namespace std::chrono;

namespace {
// Takes ints and cuts each to its low eight bits, so numbers and characters such as 'a' can mix in
// one row of frame bytes.
std::vector<std::uint8_t> bytes(std::initializer_list<int> l) {
  std::vector<std::uint8_t> v;
  for (int b : l) v.push_back(std::uint8_t(b));
  return v;
}
}  // namespace

// The twelve expected bytes pin the wire layout: one byte of version (0), one of type, two of
// flags (SYN | ACK gives 0, 3), four of stream id and four of length, most significant byte first.
TEST(MuxFrame, EncodesBigEndianHeader) {
  auto h = mux::FrameHeader{mux::FrameType::WindowUpdate, mux::SYN | mux::ACK, 0x01020304, 0x0a0b0c0d}.encode();
  EXPECT_EQ(std::vector<std::uint8_t>(h.begin(), h.end()),
            bytes({0, 1, 0, 3, 1, 2, 3, 4, 0x0a, 0x0b, 0x0c, 0x0d}));
}

TEST(MuxFrame, ReaderTable) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> in;
    mux::ReadStatus status;
    std::size_t consumed;
  };
  // Consumed stays 0 unless a whole frame is read, so a caller can retry with more bytes. A
  // complete data frame takes 12 header bytes plus its length, here 12 + 3 = 15, and leaves the
  // trailing 'x' for the next read. For the other types the last field is a plain value, so a
  // window update holding 0x100000 still consumes just 12.
  const Case cases[] = {
      {"empty", {}, mux::ReadStatus::NeedMore, 0},
      {"short header", bytes({0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}), mux::ReadStatus::NeedMore, 0},
      {"data waiting for payload", bytes({0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 3, 'a', 'b'}), mux::ReadStatus::NeedMore, 0},
      {"data complete", bytes({0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 3, 'a', 'b', 'c', 'x'}), mux::ReadStatus::Frame, 15},
      {"window update has no payload", bytes({0, 1, 0, 1, 0, 0, 0, 1, 0, 0x10, 0, 0}), mux::ReadStatus::Frame, 12},
      {"ping", bytes({0, 2, 0, 1, 0, 0, 0, 0, 0, 0, 0, 7}), mux::ReadStatus::Frame, 12},
      {"go away", bytes({0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), mux::ReadStatus::Frame, 12},
      {"bad version", bytes({1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}), mux::ReadStatus::Malformed, 0},
      {"bad type", bytes({0, 4, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}), mux::ReadStatus::Malformed, 0},
      {"data beyond the window", bytes({0, 0, 0, 0, 0, 0, 0, 1, 0, 0x10, 0, 1}), mux::ReadStatus::Malformed, 0},
  };
  for (const auto& c : cases) {
    // The limit 1 << 20 is 0x100000. The last row announces 0x100001 and must be refused from the
    // header alone; answering NeedMore would have the caller buffer an oversized payload.
    auto r = mux::readFrame(c.in, 1 << 20);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.consumed, c.consumed) << c.name;
  }
  // Index 3 is the "data complete" row, so a row inserted above it breaks these checks.
  auto r = mux::readFrame(cases[3].in, 1 << 20);
  EXPECT_EQ(std::string(r.payload.begin(), r.payload.end()), "abc");
  EXPECT_EQ(r.header.streamId, 1u);
}

TEST(Options, ParseTable) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    std::string server;
    int port;
  };
  // One or two dashes are accepted, and the value may follow "=" or be the next argument. In rows
  // that fail, the server and port columns are not compared.
  const Case cases[] = {
      {{}, true, "", 9420},
      {{"-server", "http://a:1"}, true, "http://a:1", 9420},
      {{"--server=http://a:1", "-port=77"}, true, "http://a:1", 77},
      {{"-port", "x"}, false, "", 9420},
      {{"-port"}, false, "", 9420},
      {{"-nope", "1"}, false, "", 9420},
      {{"-port", "5", "rest", "-bogus"}, true, "", 5},  // parsing stops at the first non-option
  };
  for (const auto& c : cases) {
    std::string server;
    // The starting value doubles as the default: rows that never pass -port expect 9420 to survive
    // the parse. Both variables are renewed for each row because parse writes into them through
    // the pointers given to add.
    int port = 9420;
    Options o("agent");
    o.add("server", &server, "relay address");
    o.add("port", &port, "local RuvoStream port");
    std::string error;
    EXPECT_EQ(o.parse(c.args, error), c.ok) << (c.args.empty() ? "" : c.args[0]);
    if (c.ok) {
      EXPECT_EQ(server, c.server);
      EXPECT_EQ(port, c.port);
    } else {
      EXPECT_FALSE(error.empty());
    }
  }
}

TEST(Log, DurationsAreRoundedAndCompact) {
  EXPECT_EQ(formatDuration(milliseconds(0)), "0s");
  // 44.6 seconds rounds up to 45 rather than being cut to 44. In the hour case below, the zero
  // minutes are still printed between hours and seconds.
  EXPECT_EQ(formatDuration(milliseconds(44600)), "45s");
  EXPECT_EQ(formatDuration(seconds(125)), "2m5s");
  EXPECT_EQ(formatDuration(seconds(3603)), "1h0m3s");
  std::tm t{};
  // std::tm counts years from 1900 and months from 0, so 126 and 11 must print as 2026 and 12. The
  // expected stamp ends in a space, ready for the message text.
  t.tm_year = 126;
  t.tm_mon = 11;
  t.tm_mday = 14;
  t.tm_hour = 22;
  t.tm_min = 41;
  t.tm_sec = 5;
  EXPECT_EQ(logStamp(t), "2026/12/14 22:41:05 ");
}

TEST(Url, ParseTable) {
  struct Case {
    const char* in;
    bool ok;
    const char* scheme;
    const char* host;
    const char* hostname;
    const char* port;
    const char* path;
  };
  // The host keeps the port and the IPv6 brackets, while hostname drops both. The scheme is
  // lowercased and the query stays out of the path. Text without a scheme still parses, but lands
  // wholly in path, so success alone does not mean there is a host to connect to.
  const Case cases[] = {
      {"https://relay.example.com", true, "https", "relay.example.com", "relay.example.com", "", ""},
      {"http://127.0.0.1:8080/", true, "http", "127.0.0.1:8080", "127.0.0.1", "8080", "/"},
      {"HTTP://[::1]:99/x?y=1", true, "http", "[::1]:99", "::1", "99", "/x"},
      {"relay.example.com", true, "", "", "", "", "relay.example.com"},
      {"http://a b", false, "", "", "", "", ""},
      {"http://a:b", false, "", "", "", "", ""},
      {"http://a\r\nX: y", false, "", "", "", "", ""},
  };
  for (const auto& c : cases) {
    Url u;
    // ASSERT rather than EXPECT, since the fields compared below mean nothing if the parse result
    // is wrong.
    ASSERT_EQ(parseUrl(c.in, u), c.ok) << c.in;
    if (!c.ok) continue;
    EXPECT_EQ(u.scheme, c.scheme) << c.in;
    EXPECT_EQ(u.host, c.host) << c.in;
    EXPECT_EQ(u.hostname, c.hostname) << c.in;
    EXPECT_EQ(u.port, c.port) << c.in;
    EXPECT_EQ(u.path, c.path) << c.in;
  }
}

TEST(Url, ForwardedPathsCannotSplitTheRequestOrClimb) {
  struct Case {
    const char* decoded;
    const char* forwarded;
  };
  const Case cases[] = {
      {"/", "/"},
      {"/index.html", "/index.html"},
      {"/a/../../etc/passwd", "/etc/passwd"},
      {"/./x/./", "/x/"},
      {"/file/a b", "/file/a%20b"},
      {"/x\r\nX-Rv-Fan-Key: 1", "/x%0D%0AX-Rv-Fan-Key:%201"},
      {"/q?not-a-query", "/q%3Fnot-a-query"},
      {"/..", "/"},
  };
  // Dot segments go first, then escaping, both on already decoded text. In "/a/../../etc/passwd"
  // the first ".." removes "a" and the second finds nothing left above the root. Escaping then
  // turns CR, LF and "?" into %0D, %0A and %3F, so they stay part of the path instead of ending
  // the request line or starting a query.
  for (const auto& c : cases) EXPECT_EQ(escapePath(removeDotSegments(c.decoded)), c.forwarded) << c.decoded;
  std::string out;
  EXPECT_TRUE(percentDecode("/a%2Fb%20c", out));
  EXPECT_EQ(out, "/a/b c");
  // A cut-off escape and one with non-hex digits both fail the whole decode instead of passing
  // through literally.
  EXPECT_FALSE(percentDecode("/a%2", out));
  EXPECT_FALSE(percentDecode("/a%zz", out));
}

TEST(Url, QueryHelpers) {
  // Spaces become "+" here, unlike the %20 used in paths, and é is escaped as its two UTF-8 bytes.
  EXPECT_EQ(queryEscape("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
  // The first of two equal names wins. A missing name gives an empty string, the same as a name
  // with an empty value.
  EXPECT_EQ(queryValue("x=1&key=a%20b&key=second", "key"), "a b");
  EXPECT_EQ(queryValue("x=1", "key"), "");
}

// The secret is the HMAC key and the account is the message. The id is the first 16 hex digits, or
// 8 bytes, of the digest, so changing the secret changes the ids derived from it.
TEST(SessionKeys, IdentifierIsStablePerAccountAndSecret) {
  // HMAC-SHA-256("key", "The quick brown fox jumps over the lazy dog") begins f7bc83f430538424.
  EXPECT_EQ(idFor("key", "The quick brown fox jumps over the lazy dog"), "f7bc83f430538424");
  EXPECT_EQ(idFor("s1", "acct"), idFor("s1", "acct"));
  EXPECT_NE(idFor("s1", "acct"), idFor("s2", "acct"));
  EXPECT_EQ(idFor("s1", "owner").size(), 16u);
}

TEST(SessionKeys, KeyCheckTable) {
  struct Case {
    const char* given;
    const char* expected;
    bool ok;
  };
  // An empty expected key matches nothing, not even an empty given one, so a key left unset cannot
  // be met by sending none.
  const Case cases[] = {
      {"owner-key", "owner-key", true},   {"owner-ke", "owner-key", false}, {"owner-kez", "owner-key", false},
      {"", "owner-key", false},           {"", "", false},                  {"anything", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(keyEquals(c.given, c.expected), c.ok) << c.given << "/" << c.expected;
}

TEST(Download, NameTable) {
  struct Case {
    std::string name;
    bool ok;
  };
  // The NUL row needs the explicit length 3, because a plain literal would stop at "a" and be an
  // allowed name.
  const Case cases[] = {
      {"RuvoStream.dmg", true},  {"", false},           {".hidden", false},     {"..", false},
      {"../id.secret", false},   {"a/b", false},        {"a\\b", false},        {"a\"b", false},
      {"a\r\nb", false},         {std::string("a\0b", 3), false},                {"a b (1).zip", true},
  };
  for (const auto& c : cases) EXPECT_EQ(downloadNameAllowed(c.name), c.ok) << c.name;
  // The name sits between double quotes in the header value, where a quote inside it would end the
  // filename early.
  EXPECT_EQ(contentDisposition("a b.dmg"), "attachment; filename=\"a b.dmg\"");
}

TEST(Usage, LoadTakesOnlyThisMonthAndRollsOver) {
  // 2026-12-31 23:59:59 UTC, then one second later.
  auto dec = system_clock::time_point(seconds(1798761599));
  auto jan = dec + seconds(1);
  EXPECT_EQ(utcMonth(dec), "2026-12");
  EXPECT_EQ(utcMonth(jan), "2027-01");

  Usage u;
  u.load(R"({"month":"2026-12","in":5,"out":7})", dec);
  auto s = u.snapshot(dec);
  EXPECT_EQ(s.in, 5);
  EXPECT_EQ(s.out, 7);
  // Counters are added to directly and snapshot reads the running total: 7 loaded plus 3 gives 10.
  // Asking again one second into January reports the new month with both counts at zero.
  u.out += 3;
  EXPECT_EQ(u.snapshot(dec).out, 10);
  s = u.snapshot(jan);
  EXPECT_EQ(s.month, "2027-01");
  EXPECT_EQ(s.in, 0);
  EXPECT_EQ(s.out, 0);

  // Empty, unparsable, wrongly shaped and last month's text all load as zero instead of failing.
  // Each gets a new Usage, so no count carries over.
  for (const char* text : {"", "not json", "[1]", R"({"month":"2026-11","in":5,"out":7})"}) {
    Usage v;
    v.load(text, dec);
    EXPECT_EQ(v.snapshot(dec).in, 0) << text;
  }
}

TEST(Usage, FileIsReplacedWhole) {
  // The process id keeps test runs going on at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("rv-usage-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(saveUsageFile(dir.string(), {"2026-12", 1, 2}));
  EXPECT_EQ(readTextFile((dir / "usage.json").string()), R"({"month":"2026-12","in":1,"out":2})");
  // No temporary file may remain once the save has succeeded.
  EXPECT_FALSE(std::filesystem::exists(dir / "usage.json.tmp"));
  // The target directory must already exist; saving reports false instead of creating it.
  EXPECT_FALSE(saveUsageFile((dir / "missing").string(), {"2026-12", 1, 2}));
  std::filesystem::remove_all(dir);
}

TEST(AccountsReply, MeReplyTable) {
  struct Case {
    unsigned status;
    const char* body;
    const char* account;
    const char* error;
  };
  // The body is tried first: a usable account is accepted even with status 500. The status shows
  // only when the body is no help, as the same kind of HTML gives "not signed in" with 200 but
  // "accounts service unreachable" with 503. The ref must be a non-empty string, so the number 7
  // is refused.
  const Case cases[] = {
      {200, R"({"ok":true,"account":{"ref":"acct-1","email":"a@b"}})", "acct-1", ""},
      {500, R"({"ok":true,"account":{"ref":"acct-1"}})", "acct-1", ""},  // status is not looked at
      {200, R"({"ok":false,"signedout":true})", "", "not signed in"},
      {200, R"({"ok":"yes"})", "", "not signed in"},
      {200, "[1]", "", "not signed in"},
      {200, "<html>", "", "not signed in"},
      {503, "<html>Service Unavailable</html>", "", "accounts service unreachable"},
      {502, "", "", "accounts service unreachable"},
      // ok without an account is no account: such studios would share one link.
      {200, R"({"ok":true})", "", "not signed in"},
      {200, R"({"ok":true,"account":{}})", "", "not signed in"},
      {200, R"({"ok":true,"account":{"ref":""}})", "", "not signed in"},
      {200, R"({"ok":true,"account":{"ref":7}})", "", "not signed in"},
  };
  for (const auto& c : cases) {
    auto a = readMeReply(c.status, c.body);
    EXPECT_EQ(a.account, c.account) << c.body;
    EXPECT_EQ(a.error, c.error) << c.body;
  }
}
