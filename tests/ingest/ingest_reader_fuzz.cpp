// Feeds arbitrary bytes through both ingest readers the way the loop does: step past
// each whole message, stop on need-more or malformed.
#include "IngestReader.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view all(reinterpret_cast<const char*>(data), size);
  for (auto read : {readIngestFromClient, readIngestFromServer}) {
    std::string_view in = all;
    while (true) {
      IngestResult r = read(in);
      if (r.status != IngestRead::Message) break;
      if (r.msg.size == 0 || r.msg.size > in.size() ||
          r.msg.payload.data() + r.msg.payload.size() > in.data() + in.size())
        __builtin_trap();
      if (r.msg.type == 4) (void)ingestSoundHeaderAt(in.substr(r.msg.size));
      in.remove_prefix(r.msg.size);
    }
  }
  return 0;
}
