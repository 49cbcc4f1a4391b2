// Listener-side readers of outside bytes: the camera picture size, the upload frame
// reader, the name cleaners and the JSON check. The first byte picks which one gets the rest.
#include "FileRules.h"
#include "ListenerMessages.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 5) {
    case 0: {
      uint32_t w = 0, h = 0;
      ListenerMessages::jpegSize(in, 0, w, h);
      break;
    }
    case 1: {
      WsFrame f;
      size_t used = 0;
      if (FileRules::readUploadFrame(in, f, used) == WsRead::Frame && used > in.size()) std::abort();
      break;
    }
    case 2: {
      std::string n = FileRules::cleanFileName(in);
      if (n.empty() || n.size() > 120 || n.find('/') != std::string::npos) std::abort();
      FileRules::downloadHead(n, in.size());
      break;
    }
    case 4:
      ListenerMessages::wellFormedObject(in);
      break;
    default: {
      std::string n = ListenerMessages::cleanName(in, data[0] & 4);
      if (n.size() > 24) std::abort();
      break;
    }
  }
  return 0;
}
