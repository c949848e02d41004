#include "core/server/VTServer.h"

void VTServer::checkVitals() { serveTrigger(VitalSigns, "checkVitals"); }
