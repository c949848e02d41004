#include "core/interim/NetworkProtection.h"

#include "common/KYVLogger.h"
#include "common/OSInfo.h"
#include "corelib/KYVServiceManager.h"

#include <cstdlib>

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
