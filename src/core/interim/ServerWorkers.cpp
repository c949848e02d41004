// Interim: the worker bodies of the network protection, the server's timers
// and the back-end jobs not built yet, until those land. An own loop only
// waits for the process to exit.
#include "core/server/VTServer.h"

#include "common/ExitingFlag.h"
#include "common/KYVLogger.h"

#include <mutex>

// A job not built yet answers each wake-up at once without stamping a
// successful run, so the API stays stale and the scheduler backs off.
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

void VTServer::idleLoop(const char* name, const Notifying<bool>* stop)
{
    KYV_LOG(LOG_DEBUG, std::string(name) + ": not available yet, idle until shutdown");
    std::unique_lock lock(m_stopWake.mutex());
    m_stopWake.wait(lock, [stop] { return stop && stop->load(); });
}

void VTServer::currentUsers() { idleLoop("currentUsers", &m_stopUsersThread); }
