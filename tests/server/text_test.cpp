// The server's JSON and UTF-8 helpers.
#include "JsonText.h"

#include <gtest/gtest.h>

namespace {

// Newline, quote and backslash get escapes, while the tab and byte 01 become plain spaces. 7F and
// UTF-8 bytes pass unchanged.
TEST(Text, JsonEscape) {
  EXPECT_EQ(jsonEscape("a\tb\"c\\d\ne\x01\x7F\xC3\xA9"), "a b\\\"c\\\\d\\ne \x7F\xC3\xA9");
}

struct CleanCase {
  const char* name;
  std::string in;
  std::string out;
};

// Each byte that belongs to no valid sequence becomes its own U+FFFD, so a cut three-byte
// character with two bytes left gives two marks. The ( after a lone E2 survives, because only the
// lead byte is replaced.
TEST(Text, Utf8Clean) {
  const std::string R = "\xEF\xBF\xBD";
  const CleanCase cases[] = {
      {"ascii", "hello", "hello"},
      {"valid 2/3/4 byte", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"lone continuation", "a\x80" "b", "a" + R + "b"},
      {"byte F8 and up", "\xF8\xFF", R + R},
      {"truncated at end", "a\xE2\x82", "a" + R + R},
      {"lead without enough continuations", "\xE2(x", R + "(x"},
      {"overlong two byte", "\xC0\xAF", R + R},
      {"overlong three byte", "\xE0\x80\xAF", R + R + R},
      {"surrogate", "\xED\xA0\x80", R + R + R},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
      {"largest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8Clean(c.in), c.out) << c.name;
}

TEST(Text, Utf8Clip) {
  std::string ascii(1500, 'a');
  EXPECT_EQ(utf8Clip(ascii, 1000).size(), 1000u);
  // The 1000th byte falls inside a 3-byte character: cut before the character.
  std::string s = std::string(998, 'a') + "\xE2\x82\xAC" + "zz";
  // The character fills bytes 999 to 1001, so a cut at 1000 would keep two of its three bytes. The
  // result is therefore 998 bytes, shorter than the limit.
  EXPECT_EQ(utf8Clip(s, 1000), std::string(998, 'a'));
  EXPECT_EQ(utf8Clip("short", 1000), "short");
  // With continuation bytes alone there is no character start to cut at, so nothing is left.
  EXPECT_EQ(utf8Clip("\x80\x80\x80\x80", 2), "");
  EXPECT_EQ(utf8Clip("\xC3\xA9" "abc", 1), "");
}

TEST(Text, AppendUtf8) {
  // One code point for each encoded length from one to four bytes.
  const std::pair<uint32_t, std::string> cases[] = {
      {0x41, "A"}, {0xE9, "\xC3\xA9"}, {0x20AC, "\xE2\x82\xAC"}, {0x1F600, "\xF0\x9F\x98\x80"}};
  for (const auto& [cp, bytes] : cases) {
    std::string out;
    appendUtf8(out, cp);
    EXPECT_EQ(out, bytes) << cp;
  }
}

// value is compared only when found is true, so the empty strings in the failing cases promise
// nothing about the output.
struct StringCase {
  const char* json;
  const char* key;
  bool found;
  std::string value;
};

TEST(Text, JsonString) {
  const StringCase cases[] = {
      {R"({"type":"chat","n":[1,{"a":"}"}],"text":"hi"})", "text", true, "hi"},
      {R"({"text":5})", "text", false, ""},
      {R"(  { "a" : 1 , "b" : "x y" } )", "b", true, "x y"},
      {R"({"a":"1"})", "b", false, ""},
      {R"({"a":"unterminated)", "a", false, ""},
      {R"(["a","b"])", "a", false, ""},
      {R"({"a":true,"b":"\n\t\r\"\\\/\q"})", "b", true, "\n \"\\/q"},
      {R"({"e":"\u2764\ufe0f"})", "e", true, "\xE2\x9D\xA4\xEF\xB8\x8F"},
      {R"({"e":"\ud83d\ude00"})", "e", true, "\xF0\x9F\x98\x80"},
      {R"({"e":"\ud83d"})", "e", true, "\xEF\xBF\xBD"},
      {R"({"e":"\ude00x"})", "e", true, "\xEF\xBF\xBDx"},
      {R"({"e":"\ud83d\u0041"})", "e", true, "\xEF\xBF\xBD" "A"},
      {R"({"e":"\u12)", "e", false, ""},
      {R"({"e":"\u12"})", "e", true, "u12"},
      {R"({"e":"\uzzzz"})", "e", true, "uzzzz"},
      {R"({"a":{"text":"inner"},"text":"outer"})", "text", true, "outer"},
      {R"({"a":1 "text":"x"})", "text", false, ""},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(jsonString(c.json, c.key, out), c.found) << c.json;
    if (c.found) {
      EXPECT_EQ(out, c.value) << c.json;
    }
  }
}

TEST(Text, JsonNumberTypeAndText) {
  uint64_t n = 0;
  EXPECT_TRUE(jsonNumber(R"({"type":"ping","t": 1234})", "t", n));
  EXPECT_EQ(n, 1234u);
  EXPECT_FALSE(jsonNumber(R"({"t":-5})", "t", n));
  EXPECT_FALSE(jsonNumber(R"({"t":"5"})", "t", n));
  EXPECT_FALSE(jsonNumber(R"({"x":5})", "t", n));
  // The whole value must match; a type that merely begins with the word does not count.
  EXPECT_TRUE(isType(R"({"type":"chat"})", "chat"));
  EXPECT_FALSE(isType(R"({"type":"chatty"})", "chat"));
  std::string t;
  EXPECT_TRUE(jsonText(R"({"type":"chat","text":"yo"})", t));
  EXPECT_EQ(t, "yo");
}

}  // namespace
