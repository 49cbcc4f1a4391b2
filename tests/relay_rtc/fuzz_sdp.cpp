// The offer reader and the answer written from whatever it accepts.
#include <string_view>

#include "Sdp.h"

using namespace rv::rtc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  SdpRead r = readOffer(std::string_view(reinterpret_cast<const char*>(data), size));
  if (r.offer) {
    AnswerParams p;
    p.iceUfrag = "u";
    p.icePwd = "p";
    p.fingerprint = "AA";
    p.address = "127.0.0.1";
    p.port = 3479;
    writeAnswer(*r.offer, p);
  }
  return 0;
}
