/*
 * Builds one log line for each adapter that KYVAdapters returns, adding the gateway and DNS parts
 * where present; with no adapters, just the heading is logged.
 */
#include "core/protection/ConnectedAdapterLog.h"

#include "common/KYVLogger.h"
#include "corelib/KYVAdapters.h"

void logConnectedAdapters()
{
    KYV_LOG(LOG_DEBUG, "Connected adapters:");
    for (const auto& adapter : KYVAdapters::getAdapters()) {
        std::string line = "Adapter name: " + adapter->getName() + " IP: " + adapter->getIpAddress();
        if (adapter->hasGateway())
            line += " Gateway IP: " + adapter->getGateway();
        if (adapter->hasDnsServers())
            line += " DNS Servers: " + adapter->getDnsServers();
        KYV_LOG(LOG_INFO, line);
    }
}
