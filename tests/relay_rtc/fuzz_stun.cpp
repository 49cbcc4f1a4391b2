// STUN reader, its integrity and fingerprint checks, and ICE lite answering whatever comes.
#include "IceLite.h"
#include "Stun.h"

using namespace rv::rtc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteView in(data, size);
  StunRead r = readStun(in);
  if (r.status == StunStatus::Message) {
    stunIntegrityOk(in, r.message, "VOkJxbRl1RmTxUk/WvJxBt");
    stunFingerprintOk(in, r.message);
  }
  IceLite ice("evtj", "VOkJxbRl1RmTxUk/WvJxBt", "h6vY", IceLite::Clock::time_point{});
  if (auto reply = ice.onStun(in, Endpoint{{127, 0, 0, 1}, 9}, IceLite::Clock::time_point{}))
    if (readStun(*reply).status != StunStatus::Message) __builtin_trap();
  return 0;
}
