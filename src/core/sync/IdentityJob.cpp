#include "core/server/VTServer.h"

void VTServer::getIdentity() { serveTrigger(Identity, "getIdentity"); }
