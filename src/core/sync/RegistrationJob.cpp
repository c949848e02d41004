#include "core/server/VTServer.h"

void VTServer::runRegistration() { serveTrigger(Register, "runRegistration"); }
