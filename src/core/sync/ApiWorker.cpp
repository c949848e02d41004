// The loop every back-end job runs on its own thread: it waits on the job's
// trigger and clears it once the job has answered, so whoever set it goes
// on. Each job is its own file beside this one (HomeJob.cpp holds getHome).
// Interim: no job body is built yet, so a wake-up is answered at once
// without stamping a successful run and the API stays stale.
#include "core/server/VTServer.h"

#include "common/ExitingFlag.h"
#include "common/KYVLogger.h"

void VTServer::serveTrigger(ApiId id, const char* name)
{
    Conditional& wake = trigger(id);
    bool told = false;
    while (!isExiting()) {
        wake.waitUntil(100, 1);
        if (isExiting())
            break;
        if (!m_initialized) {
            KYV_LOG(LOG_DEBUG, std::string(name) + ": not initialized yet, not running");
        } else if (!told) {
            KYV_LOG(LOG_WARN, std::string(name) + ": not available yet, the back-end synchronisation is not built");
            told = true;
        }
        wake.set(0);
    }
    wake.set(0);
}
