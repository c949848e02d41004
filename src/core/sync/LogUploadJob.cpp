#include "core/server/VTServer.h"

void VTServer::logUploader() { serveTrigger(CollectLogs, "logUploader"); }
