#include "core/server/VTServer.h"

void VTServer::getTunnelWFP() { serveTrigger(TunnelWfp, "getTunnelWFP"); }
