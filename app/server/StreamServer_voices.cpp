// Listener voices.
#include "StreamServer.h"

// Not built yet: dropping voices that stopped coming.
void StreamServer::staleVoicesStep() {}
