#include "core/server/VTServer.h"

void VTServer::getWireguard() { serveTrigger(WireGuard, "getWireguard"); }
