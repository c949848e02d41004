// Interim: the worker bodies of the network protection, the directory DNS
// records and the back-end jobs not built yet, until those land.
#include "core/server/VTServer.h"

#include "common/ExitingFlag.h"
#include "common/KYVLogger.h"
#include "core/interim/NetworkProtection.h"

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

// The home policy raises the trigger when the tunnel address is to leave the
// directory DNS; that record handling is not built, so each request is
// answered with the news that nothing changed.
void VTServer::RemoveIPFromADDNS()
{
    while (!isExiting()) {
        m_removeAdDnsTrigger.waitUntil(100, 1);
        if (isExiting())
            break;
        KYV_LOG(LOG_DEBUG, "RemoveIPFromADDNS: not available yet, no address removed from the directory DNS");
        m_removeAdDnsTrigger.set(0);
    }
}

void VTServer::addDnsARecord()
{
    KYV_LOG(LOG_DEBUG, "addDnsARecord: not available yet, no DNS record added");
}

void VTServer::removeDnsARecord()
{
    KYV_LOG(LOG_DEBUG, "removeDnsARecord: not available yet, no DNS record removed");
}

void VTServer::resetDnsListeningAddresses()
{
    if (isWindowsServer())
        KYV_LOG(LOG_DEBUG, "resetDnsListeningAddresses: not available yet, listen addresses left as they are");
}
