#include "core/interim/NetworkProtection.h"

#include "common/KYVLogger.h"
#include "common/OSInfo.h"
#include "corelib/KYVServiceManager.h"

#include <cstdlib>

bool KYVPacketFilter::removeZeroTrustFirewallRules()
{
    KYV_LOG(LOG_WARN, "KYVPacketFilter: the packet filter is not built yet, no zero trust rules removed");
    return false;
}

bool KYVPacketFilter::removeLegacyNotificationFilters()
{
    KYV_LOG(LOG_WARN, "KYVPacketFilter: the packet filter is not built yet, no legacy filters removed");
    return false;
}

void KYVPacketFilter::closeSession()
{
    KYV_LOG(LOG_DEBUG, "KYVPacketFilter: no filtering session is open");
}

void MIManagedManager::destroyInstance()
{
    KYV_LOG(LOG_DEBUG, "MIManagedManager: the directory DNS manager is not built yet, nothing to release");
}

bool isDnsServiceRunning()
{
    KYVServiceManager dns("DNS");
    bool running = dns.isServiceRunning();
    KYV_LOG(LOG_INFO, std::string("DNS: Service state is: ") + (running ? "running" : "not running"));
    return running;
}

bool isWindowsServer()
{
    return getOSEdition() != "Workstation";
}

bool isWindowsServer2016OrGreater()
{
    const std::string version = getOSVersion();
    return isWindowsServer() && std::atoi(version.c_str()) >= 10;
}
