#include "core/server/VTServer.h"

void VTServer::getConnectionCerts() { serveTrigger(ConnectionCerts, "getConnectionCerts"); }
