#include "core/server/VTServer.h"

void VTServer::sendUpdate() { serveTrigger(Update, "sendUpdate"); }
