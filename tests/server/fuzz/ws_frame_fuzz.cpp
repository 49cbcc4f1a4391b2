// Frames and their reassembly, read the way the server reads a connection's input.
#include "WsFrame.h"

#include <cstddef>
#include <cstdint>

// Reads frames one after another from the input and hands each to the reassembler, until no whole
// frame can be read or the reassembler reports Close or Malformed.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  WsMessages messages;
  WsFrame frame;
  std::string message;
  int opcode = 0;
  size_t at = 0;
  for (;;) {
    size_t used = 0;
    if (readWsFrame(in.substr(at), frame, used) != WsRead::Frame) break;
    // A frame that used no bytes would loop forever, and one past the end would push at beyond
    // size.
    if (used == 0 || used > size - at || frame.payload.size() > kWsMaxFrame) __builtin_trap();
    at += used;
    WsMessages::Step step = messages.take(std::move(frame), opcode, message);
    if (step == WsMessages::Step::Message && message.size() > kWsMaxMessage) __builtin_trap();
    if (step == WsMessages::Step::Close || step == WsMessages::Step::Malformed) break;
  }
  return 0;
}
