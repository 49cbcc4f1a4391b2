// How the relay reads a fan-out listener's messages and the studio's side of its control
// connection. Messages are decoded as JSON and told apart by their type; whatever is
// forwarded is the original bytes.
#pragma once
#include <string>
#include <string_view>

namespace rv::relay {

struct ListenerMessage {
  enum Kind { Forward, Format, RtcVideo, RtcOffer };
  Kind kind = Forward;
  bool on = false;    // RtcVideo
  std::string value;  // Format: the chosen format; RtcOffer: the SDP
};

ListenerMessage classifyListenerText(std::string_view text);

// The studio greeted this listener.
bool isHelloText(std::string_view text);
// A voice frame for the listener's call ("OPUS" and a payload), never passed on.
bool isOpusFrame(std::string_view binary);

// The control connection's query: the listener's query without `fan`, with `ctl=1`, keys
// sorted and every value re-encoded.
std::string controlQuery(std::string_view rawQuery);

// The password probe's target for a listener's `pk` and `k`.
std::string authcheckTarget(std::string_view pk, std::string_view k);

}  // namespace rv::relay
