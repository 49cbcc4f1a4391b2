// The relay's WebSocket reader on any bytes a listener may send: the same events whether
// the bytes come at once, one at a time or straight into the message, and never a message
// over the limit or a control payload over 125 bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "WsFrames.h"

namespace {

using rv::relay::WsReader;
constexpr std::size_t kMax = 4096;

bool ends(WsReader::Got g) {
  return g == WsReader::Got::Bad || g == WsReader::Got::TooBig || g == WsReader::Got::Close;
}

std::string event(WsReader& r, WsReader::Got g) {
  if (g == WsReader::Got::Message) {
    if (r.message().size() > kMax) __builtin_trap();
    std::string e = (r.text() ? "T" : "B") + r.message();
    r.message() = std::string();
    return e;
  }
  if (g == WsReader::Got::Ping || g == WsReader::Got::Pong)
    if (r.control().size() > 125) __builtin_trap();
  return std::to_string(int(g)) + (g == WsReader::Got::Ping ? r.control() : std::string());
}

// `step` bytes at a time; with `direct`, a due payload is read straight into the message.
std::vector<std::string> run(std::string_view in, std::size_t step, bool direct) {
  WsReader r(true, kMax);
  std::vector<std::string> out;
  while (!in.empty()) {
    if (direct && r.payloadDue() > 0) {
      char* room = r.payloadRoom(step);
      std::size_t n = std::min(r.roomSize(), in.size());
      for (std::size_t i = 0; i < n; ++i) room[i] = in[i];
      in.remove_prefix(n);
      auto g = r.filled(n);
      if (g == WsReader::Got::NeedMore) continue;
      out.push_back(event(r, g));
      if (ends(g)) return out;
      continue;
    }
    std::string_view piece = in.substr(0, step);
    in.remove_prefix(piece.size());
    for (;;) {
      auto g = r.feed(piece);
      if (g == WsReader::Got::NeedMore) break;
      out.push_back(event(r, g));
      if (ends(g)) return out;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto whole = run(in, in.size() + 1, false);
  if (run(in, 1, false) != whole) __builtin_trap();
  if (run(in, 7, true) != whole) __builtin_trap();
  return 0;
}
