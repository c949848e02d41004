#include "core/server/VTServer.h"

void VTServer::getLZT() { serveTrigger(LanZeroTrust, "getLZT"); }
