#include "core/server/VTServer.h"

void VTServer::apiPollTimes() { serveTrigger(ApiPollTimes, "apiPollTimes"); }
