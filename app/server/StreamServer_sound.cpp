// Sound blocks to listeners.
#include "StreamServer.h"

// Not built yet: cutting the mix ring into sound blocks. The ring is consumed either
// way, so that it never fills up while nobody listens.
void StreamServer::studioSoundStep() { mixRead = mixWritten; }

// Not built yet: the blocks of microphone or voices alone while no studio sound comes.
void StreamServer::micVoiceBlocksStep() {}
