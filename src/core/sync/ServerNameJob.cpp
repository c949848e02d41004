#include "core/server/VTServer.h"

void VTServer::getServerName() { serveTrigger(ServerName, "getServerName"); }
