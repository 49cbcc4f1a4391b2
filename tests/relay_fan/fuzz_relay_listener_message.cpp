// A fan-out listener's texts and query as the relay reads them: the classification by JSON
// type, the control connection's query and the password probe's target.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "FanFeed.h"
#include "RelayListenerMessage.h"

namespace {

bool safeTargetChar(char c) { return c > ' ' && c != 0x7f && c != '#'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);
  using rv::relay::ListenerMessage;
  auto m = rv::relay::classifyListenerText(s);
  switch (m.kind) {
    case ListenerMessage::Format: {
      if (s.size() > 511 || m.value.empty() || m.value.size() > 7) __builtin_trap();
      // Whatever a listener chose, the feed it leads to is one the studio knows.
      std::string f = rv::relay::studioFormat(m.value);
      if (f != "s16" && f != "s24" && f != "f32" && f != "aac") __builtin_trap();
      if (!rv::relay::feedPath("a:" + f, "fan0")) __builtin_trap();
      break;
    }
    case ListenerMessage::RtcVideo:
      if (s.size() > 255) __builtin_trap();
      break;
    case ListenerMessage::RtcOffer:
      if (s.size() > 65535) __builtin_trap();
      break;
    case ListenerMessage::Forward:
      if (!m.value.empty() || m.on) __builtin_trap();
      break;
  }
  rv::relay::isHelloText(s);
  rv::relay::isOpusFrame(s);

  // The control query is dialled as a request target: no blanks, no line breaks, `fan`
  // gone, `ctl=1` once, and reading it again changes nothing.
  std::string q = rv::relay::controlQuery(s);
  for (char c : q)
    if (!safeTargetChar(c)) __builtin_trap();
  std::string_view rest = q;
  int ctl = 0;
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.substr(0, 4) == "fan=") __builtin_trap();
    if (pair.substr(0, 4) == "ctl=" && (pair != "ctl=1" || ++ctl > 1)) __builtin_trap();
  }
  if (ctl != 1 || rv::relay::controlQuery(q) != q) __builtin_trap();

  std::string_view pk = s.substr(0, s.size() / 2), k = s.substr(s.size() / 2);
  std::string t = rv::relay::authcheckTarget(pk, k);
  for (char c : t)
    if (!safeTargetChar(c)) __builtin_trap();
  if (t.find('?') != t.rfind('?') || t.find('&') != t.rfind('&')) __builtin_trap();
  return 0;
}
