#include "core/server/VTServer.h"

void VTServer::getOvpn() { serveTrigger(Ovpn, "getOvpn"); }
