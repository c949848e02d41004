#include "core/server/VTServer.h"

void VTServer::sendCrashLogs() { serveTrigger(UploadCrashes, "sendCrashLogs"); }
