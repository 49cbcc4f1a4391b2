// Visits, the people list and listener mutes.
#include "StreamServer.h"

// Not built yet: telling listeners that the studio muted them.
void StreamServer::muteSync() {}

// Not built yet: the visit list.
void StreamServer::trackVisits() {}

// Not built yet: the people message.
void StreamServer::peopleMessage() {}
