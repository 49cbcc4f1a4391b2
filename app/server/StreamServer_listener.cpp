// Messages from listener and screen connections.
#include "StreamServer.h"

// Not built yet: the listener messages (format, name, chat, reactions, voices, cameras,
// A/B, key requests). Until then every message is ignored.
void StreamServer::handleWsMessage(Conn&, int, const std::string&) {}
