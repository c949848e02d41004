/*
 * Tells callers whether the host is a server and runs the "DNS" service, asking the service
 * manager and the OS information afresh on each call. The capture and release operations only log,
 * and the capture ones do so only while their setting is on.
 */
#include "core/interim/NetworkProtection.h"

#include "common/KYVLogger.h"
#include "common/OSInfo.h"
#include "corelib/VTSettings.h"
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
    // Anything but the exact text "Workstation" counts as a server, an empty answer included.
    return getOSEdition() != "Workstation";
}

bool isWindowsServer2016OrGreater()
{
    const std::string version = getOSVersion();
    // atoi reads the leading digits only: "10.0" gives 10 and passes, "6.3" gives 6 and fails.
    return isWindowsServer() && std::atoi(version.c_str()) >= 10;
}

namespace {

void noCapture(const char* adapter, const std::string& address)
{
    if (VTSettings::getSetting("enablePacketCap") == "1")
        KYV_LOG(LOG_WARN, std::string("packet capture: capturing the ") + adapter + " (" + address + ") is not available, the packet capture is not built yet");
}

} // namespace

void startPrimaryAdapterCapture(const std::string& localAddress)
{
    noCapture("primary adapter", localAddress);
}

void startTunnelAdapterCapture(const std::string& tunnelAddress)
{
    noCapture("tunnel adapter", tunnelAddress);
}
