// Pictures to screen connections and listeners' cameras.
#include "StreamServer.h"

// Not built yet: pacing and sending pictures. Until then they are dropped.
void StreamServer::deliverPictures(std::vector<ScreenMsg>&) {}

// Not built yet: the screen state messages.
void StreamServer::screenStatesStep() {}

// Not built yet: asking the encoders for key pictures.
void StreamServer::keyRequestsStep() {}

// Not built yet: listener cameras to the other listeners.
void StreamServer::camToPeers(int, const std::string&, const std::string&) {}

// Not built yet: listener cameras to the ingest clients.
void StreamServer::camToPlugins(int, const std::string&, const std::string&) {}
