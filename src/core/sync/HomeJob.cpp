#include "core/server/VTServer.h"

void VTServer::getHome() { serveTrigger(Home, "getHome"); }
