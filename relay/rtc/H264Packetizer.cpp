/*
 * Cuts an access unit into NAL units, as views into the caller's buffer, and turns them into RTP
 * payloads in stream order. Parameter sets collect in a pending aggregate, which is flushed before
 * the next unit that travels by itself and again at the end, so they stay ahead of the slices that
 * follow them.
 */
#include "H264Packetizer.h"

namespace rv::rtc {

namespace {
enum : std::uint8_t { kSps = 7, kPps = 8, kAud = 9, kStapA = 24, kFuA = 28 };
}

std::vector<ByteView> splitAnnexB(ByteView au) {
  std::vector<ByteView> nals;
  std::size_t i = 0, start = SIZE_MAX;
  const std::size_t n = au.size();
  while (i + 3 <= n) {
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
      if (start != SIZE_MAX) {
        std::size_t end = i;
        while (end > start && au[end - 1] == 0) --end;  // the zero of a 4-byte start code
        if (end > start) nals.push_back(au.subspan(start, end - start));
      }
      i += 3;
      start = i;
    } else {
      ++i;
    }
  }
  if (start != SIZE_MAX && start < n) nals.push_back(au.subspan(start));
  return nals;
}

std::vector<Bytes> packetizeH264(ByteView au, std::size_t maxPayload) {
  std::vector<Bytes> out;
  // A fragment spends two bytes on headers and needs at least one of data, or the loop below could
  // not advance.
  if (maxPayload < 3) return out;
  Bytes stap;
  std::uint8_t stapNri = 0;
  auto flushStap = [&] {
    if (stap.empty()) return;
    stap[0] = std::uint8_t(kStapA | stapNri);
    out.push_back(std::move(stap));
    stap.clear();
    stapNri = 0;
  };
  for (ByteView nal : splitAnnexB(au)) {
    std::uint8_t type = nal[0] & 0x1F;
    if (type == kAud) continue;
    // The 3 extra bytes are the aggregate's header and one length field; a set too big for that
    // takes the ordinary path below.
    if ((type == kSps || type == kPps) && nal.size() + 2 + 1 <= maxPayload) {
      if (!stap.empty() && stap.size() + 2 + nal.size() > maxPayload) flushStap();
      if (stap.empty()) stap.push_back(0);
      append16(stap, std::uint16_t(nal.size()));
      stap.insert(stap.end(), nal.begin(), nal.end());
      stapNri = std::uint8_t(std::max<int>(stapNri, nal[0] & 0x60));
      continue;
    }
    flushStap();
    if (nal.size() <= maxPayload) {
      out.emplace_back(nal.begin(), nal.end());
      continue;
    }
    // The unit's own header byte is not sent: its upper bits go here and its type into the second
    // byte. With maxPayload 1100, a 3000-byte unit leaves 2999 bytes, cut into 1098, 1098 and 803.
    const std::uint8_t indicator = std::uint8_t((nal[0] & 0xE0) | kFuA);
    ByteView rest = nal.subspan(1);
    const std::size_t chunk = maxPayload - 2;
    bool first = true;
    while (!rest.empty()) {
      std::size_t take = std::min(chunk, rest.size());
      Bytes fu = {indicator, std::uint8_t(type | (first ? 0x80 : 0) | (take == rest.size() ? 0x40 : 0))};
      fu.insert(fu.end(), rest.begin(), rest.begin() + std::ptrdiff_t(take));
      out.push_back(std::move(fu));
      rest = rest.subspan(take);
      first = false;
    }
  }
  flushStap();
  return out;
}

}  // namespace rv::rtc
