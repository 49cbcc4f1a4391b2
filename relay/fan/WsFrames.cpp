#include "WsFrames.h"

#include <algorithm>
#include <cstring>

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace rv::relay {

std::size_t frameHeader(std::array<std::uint8_t, 14>& out, std::uint8_t opcode, std::uint64_t length,
                        const std::uint8_t* mask) {
  std::size_t n = 0;
  out[n++] = std::uint8_t(0x80 | opcode);
  std::uint8_t m = mask ? 0x80 : 0;
  if (length < 126) {
    out[n++] = std::uint8_t(m | length);
  } else if (length <= 0xffff) {
    out[n++] = std::uint8_t(m | 126);
    out[n++] = std::uint8_t(length >> 8);
    out[n++] = std::uint8_t(length);
  } else {
    out[n++] = std::uint8_t(m | 127);
    for (int i = 7; i >= 0; --i) out[n++] = std::uint8_t(length >> (8 * i));
  }
  if (mask)
    for (int i = 0; i < 4; ++i) out[n++] = mask[i];
  return n;
}

std::string base64(const std::uint8_t* p, std::size_t n) {
  std::string out(4 * ((n + 2) / 3) + 1, '\0');  // EVP_EncodeBlock ends with a NUL
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, int(n));
  out.resize(std::size_t(len));
  return out;
}

std::string wsAccept(std::string_view key) {
  static constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string in;
  in.reserve(key.size() + kGuid.size());
  in.append(key).append(kGuid);
  std::uint8_t digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
  return base64(digest, sizeof digest);
}

void wsMask(std::uint8_t* p, std::size_t n, const std::uint8_t mask[4], std::uint64_t offset) {
  for (std::size_t i = 0; i < n; ++i) p[i] ^= mask[(offset + i) & 3];
}

namespace {

// The header's length once its first two bytes are known.
std::size_t headerLength(const std::array<std::uint8_t, 14>& h) {
  std::size_t n = 2;
  auto len = h[1] & 0x7f;
  if (len == 126) n += 2;
  if (len == 127) n += 8;
  if (h[1] & 0x80) n += 4;
  return n;
}

}  // namespace

WsReader::Got WsReader::feed(std::string_view& data) {
  while (!data.empty()) {
    if (!inPayload_) {
      std::size_t want = hdrHave_ < 2 ? 2 : headerLength(hdr_);
      std::size_t take = std::min(want - hdrHave_, data.size());
      std::memcpy(hdr_.data() + hdrHave_, data.data(), take);
      hdrHave_ += take;
      data.remove_prefix(take);
      if (hdrHave_ < want) continue;
      if (hdrHave_ == 2 && headerLength(hdr_) > 2) continue;
      if (auto g = headerDone(); g != Got::NeedMore) return g;
      continue;
    }
    std::size_t take = std::size_t(std::min<std::uint64_t>(remaining_, data.size()));
    std::string& to = control_ ? ctl_ : msg_;
    std::size_t at = to.size();
    to.append(data.data(), take);
    data.remove_prefix(take);
    if (masked_) wsMask(reinterpret_cast<std::uint8_t*>(to.data() + at), take, mask_, frameDone_);
    frameDone_ += take;
    remaining_ -= take;
    if (remaining_ == 0)
      if (auto g = payloadDone(); g != Got::NeedMore) return g;
  }
  return Got::NeedMore;
}

char* WsReader::payloadRoom(std::size_t want) {
  room_ = std::size_t(std::min<std::uint64_t>(remaining_, want));
  msg_.resize(msg_.size() + room_);
  return msg_.data() + msg_.size() - room_;
}

WsReader::Got WsReader::filled(std::size_t n) {
  msg_.resize(msg_.size() - (room_ - n));
  room_ = 0;
  if (masked_) wsMask(reinterpret_cast<std::uint8_t*>(msg_.data() + msg_.size() - n), n, mask_, frameDone_);
  frameDone_ += n;
  remaining_ -= n;
  if (remaining_ == 0) return payloadDone();
  return Got::NeedMore;
}

WsReader::Got WsReader::headerDone() {
  hdrHave_ = 0;
  fin_ = hdr_[0] & 0x80;
  opcode_ = hdr_[0] & 0x0f;
  masked_ = hdr_[1] & 0x80;
  if (hdr_[0] & 0x70) return Got::Bad;  // no extension is ever agreed
  if (masked_ != peerMasks_) return Got::Bad;
  std::uint64_t len = hdr_[1] & 0x7f;
  std::size_t at = 2;
  if (len == 126) {
    len = (std::uint64_t(hdr_[2]) << 8) | hdr_[3];
    at = 4;
  } else if (len == 127) {
    len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | hdr_[2 + i];
    at = 10;
    if (len >> 63) return Got::Bad;
  }
  if (masked_) std::memcpy(mask_, hdr_.data() + at, 4);
  control_ = opcode_ >= 8;
  if (control_) {
    if (opcode_ > WsPong || !fin_ || len > 125) return Got::Bad;
    ctl_.clear();
  } else if (opcode_ == 0) {
    if (msgOpcode_ == 0) return Got::Bad;  // a continuation of nothing
  } else if (opcode_ == WsText || opcode_ == WsBinary) {
    if (msgOpcode_ != 0) return Got::Bad;  // a new message inside a fragmented one
    msgOpcode_ = opcode_;
    msg_.clear();
  } else {
    return Got::Bad;
  }
  if (!control_ && msg_.size() + len > max_) return Got::TooBig;
  if (!control_) sizeFor(len);
  inPayload_ = true;
  remaining_ = len;
  frameDone_ = 0;
  if (len == 0) return payloadDone();
  return Got::NeedMore;
}

void WsReader::sizeFor(std::uint64_t len) {
  // The frame's payload fits the message's storage, so neither the bytes that come with
  // a header nor reads straight into the message reallocate. A message in several frames
  // grows to exactly its size when the new frame is large next to it; small frames after
  // a large start grow it by doubling, so a stream of tiny frames costs no more than
  // linear copying. A frame that says it is very large gets its storage as its bytes
  // come instead, so a header alone holds little.
  constexpr std::uint64_t kAheadMax = 1 << 20;
  if (len > kAheadMax) return;
  std::size_t need = msg_.size() + std::size_t(len);
  if (msg_.capacity() >= need) return;
  if (msg_.empty() || len >= msg_.size() / 8) {
    std::string grown;
    grown.reserve(need);
    grown.append(msg_);
    msg_.swap(grown);
  } else {
    msg_.reserve(need);
  }
}

WsReader::Got WsReader::payloadDone() {
  inPayload_ = false;
  if (control_) {
    if (opcode_ == WsPing) return Got::Ping;
    if (opcode_ == WsPong) return Got::Pong;
    return Got::Close;
  }
  if (!fin_) return Got::NeedMore;
  lastOpcode_ = msgOpcode_;
  msgOpcode_ = 0;
  return Got::Message;
}

}  // namespace rv::relay
