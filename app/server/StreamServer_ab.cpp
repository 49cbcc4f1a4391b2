// A/B: which source feeds the listeners, the mix ring writer and the A/B messages.
#include "StreamServer.h"

std::string StreamServer::abJson() const {
  std::string name;
  {
    std::lock_guard<std::mutex> lock(modelMutex);
    name = refName;
  }
  auto word = [](bool b) { return b ? "true" : "false"; };
  return std::string("\"ab\":{\"b\":") + word(appliedSide == 1) + ",\"ready\":" + word(bConn >= 0) +
         ",\"name\":\"" + jsonEscape(name) + "\",\"client\":" + word(listenersMaySwitch.load()) +
         "}";
}

// Not built yet: writing sound into the mix ring with the A/B fades.
void StreamServer::abPush(const float*, uint32_t) {}

// Not built yet: the A/B step of the pass.
void StreamServer::abStep() {}
