#include "core/server/VTServer.h"

void VTServer::getCertificate() { serveTrigger(Certificate, "getCertificate"); }
