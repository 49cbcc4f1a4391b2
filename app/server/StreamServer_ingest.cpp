// The ingest side: sound sources on the ingest port and what the server tells them.
#include "StreamServer.h"

// Not built yet: reading ingest messages. Until then their bytes are dropped.
void StreamServer::handleIngest(Conn& c) { c.input.clear(); }

// Not built yet: the status messages of the 300 ms job.
void StreamServer::sendIngestStatus() {}

// Not built yet: the talk state of the 80 ms job.
void StreamServer::sendTalkState() {}

// Not built yet: replaying the chat log to ingest clients.
void StreamServer::chatReplay() {}

// Not built yet: the device, people and reference lists of the 2 s job.
void StreamServer::sendLists() {}
