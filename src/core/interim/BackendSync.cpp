// Interim: the back-end synchronisation's operations that the commands call,
// until that subsystem lands. Each one reports that it could not do its work.
#include "common/KYVLogger.h"
#include "core/server/VTServer.h"

bool VTServer::isReauthTimerRunning()
{
    return false;
}

void VTServer::startReauthTimer(int64_t)
{
    KYV_LOG(LOG_DEBUG, "startReauthTimer: not available yet, no re-authentication timer armed");
}
