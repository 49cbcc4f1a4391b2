// Reading a fan-out listener's messages by their JSON type, and the control connection's query.
#include <gtest/gtest.h>

#include "RelayListenerMessage.h"

using namespace rv::relay;

// The limits hold for the whole text, not just the value: the padded format row is 38 + 500 + 2 =
// 540 bytes, so it is forwarded although its value f32 is accepted in a short message.
TEST(RelayListenerMessage, ClassifiedByTypeNotBySubstring) {
  using K = ListenerMessage;
  struct Case {
    const char* name;
    std::string text;
    K::Kind kind;
    std::string value;
    // Rows that leave this out expect false, among them the oversized rtc-video whose text says
    // true: a forwarded message carries neither value nor flag.
    bool on = false;
  } cases[] = {
      {"video on", R"({"type":"rtc-video","on":true})", K::RtcVideo, "", true},
      {"video off", R"({"type":"rtc-video","on":false})", K::RtcVideo, ""},
      {"offer", R"({"type":"rtc-offer","sdp":"v=0\r\nm=audio"})", K::RtcOffer, "v=0\r\nm=audio"},
      {"format", R"({"type":"format","value":"f32"})", K::Format, "f32"},
      {"chat saying rtc-offer", R"({"type":"chat","text":"\"rtc-offer\""})", K::Forward, ""},
      {"chat saying rtc-video", R"({"type":"chat","text":"rtc-video"})", K::Forward, ""},
      {"name format", R"({"type":"name","name":"format"})", K::Forward, ""},
      {"format too long a value", R"({"type":"format","value":"12345678"})", K::Forward, ""},
      {"format empty value", R"({"type":"format","value":""})", K::Forward, ""},
      {"format over 511 bytes", R"({"type":"format","value":"f32","pad":")" + std::string(500, 'x') + "\"}",
       K::Forward, ""},
      {"rtc-video over 255 bytes", R"({"type":"rtc-video","on":true,"pad":")" + std::string(250, 'x') + "\"}",
       K::Forward, ""},
      {"rtc-offer over 65535 bytes", R"({"type":"rtc-offer","sdp":")" + std::string(65520, 'x') + "\"}", K::Forward,
       ""},
      {"not JSON", R"("type":"rtc-offer")", K::Forward, ""},
      {"ping", R"({"type":"ping"})", K::Forward, ""},
  };
  for (auto& c : cases) {
    auto m = classifyListenerText(c.text);
    EXPECT_EQ(m.kind, c.kind) << c.name;
    EXPECT_EQ(m.value, c.value) << c.name;
    EXPECT_EQ(m.on, c.on) << c.name;
  }
}

// The type counts only as the object's own field, wherever it stands and however it is spaced; the
// same words quoted inside a chat text do not.
TEST(RelayListenerMessage, StudioSide) {
  EXPECT_TRUE(isHelloText(R"({"type":"hello","people":[]})"));
  EXPECT_TRUE(isHelloText(R"({"n":1, "type" : "hello"})"));
  EXPECT_FALSE(isHelloText(R"({"type":"chat","text":"\"type\":\"hello\""})"));
  EXPECT_FALSE(isHelloText(R"({"type":"password"})"));
  EXPECT_TRUE(isOpusFrame("OPUSx"));
  // The four-byte tag alone is no frame; at least one byte must follow it.
  EXPECT_FALSE(isOpusFrame("OPUS"));
  EXPECT_FALSE(isOpusFrame("PCAMxxxx"));
}

// Expected queries come out ordered by key, with fan dropped and a caller's ctl=0 replaced by
// ctl=1. Repeated keys keep their order (z=2 before z=1), and values stay encoded as they came.
TEST(RelayListenerMessage, ControlQuery) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"v=abc&pk=h1&k=tok&fan=1", "ctl=1&k=tok&pk=h1&v=abc"},
      {"v=a+b&x=%26%3D", "ctl=1&v=a+b&x=%26%3D"},
      {"ctl=0&z=2&z=1", "ctl=1&z=2&z=1"},
      {"", "ctl=1"},
  };
  for (auto& c : cases) EXPECT_EQ(controlQuery(c.in), c.out) << c.in;
  // Here the arguments are raw and get encoded, so the & in x&y cannot start another parameter.
  EXPECT_EQ(authcheckTarget("a b", "x&y"), "/authcheck?pk=a+b&k=x%26y");
}
