/*
 * Answers whether the DNS service is up and which generation of Windows Server this is, from the
 * service control manager and from ntdll's version record. The edition tests share one rule: the
 * product type must differ from workstation, whatever the version numbers say. Nothing is cached,
 * so each call asks the system again.
 */
#include "core/protection/ServerEdition.h"

#include "common/KYVLogger.h"
#include "platform/dll/SystemLibraries.h"
#include "platform/services/ServiceControlManager.h"
#include "platform/services/ServiceSecurity.h"
#include "platform/system/OsVersionRecord.h"

#include <cstring>

namespace {
using kyv::platform::OSVERSIONINFOEXW;
using kyv::platform::SystemLibraries;
using SCM = kyv::platform::ServiceControlManager;

// The running system's version, looked up in ntdll.dll at each call; the
// record stays zero-filled when the look-up or the call fails.
OSVERSIONINFOEXW version()
{
    OSVERSIONINFOEXW info;
    std::memset(&info, 0, sizeof info);
    // RtlGetVersion reads this size to tell which form of the structure it may fill, so it has to
    // be set after the memset and before the call.
    info.dwOSVersionInfoSize = sizeof info;
    using RtlGetVersionFn = uint32_t (*)(OSVERSIONINFOEXW*);
    if (auto module = SystemLibraries::LoadLibraryExW(u"ntdll.dll", nullptr, SystemLibraries::LOAD_LIBRARY_SEARCH_SYSTEM32)) {
        if (auto fn = reinterpret_cast<RtlGetVersionFn>(SystemLibraries::GetProcAddress(module, "RtlGetVersion")))
            fn(&info);
    }
    return info;
}

constexpr uint8_t kWorkstation = 1;

OSVERSIONINFOEXW loggedVersion()
{
    const OSVERSIONINFOEXW info = version();
    KYV_LOG(LOG_INFO, "windows version: " + std::to_string(info.dwMajorVersion));
    return info;
}

} // namespace

bool isDnsServiceRunning()
{
    if (SCM::openManager(SCM::kManagerEnumerate) != 0) {
        KYV_LOG(LOG_ERROR, "DNS: Unable to OpenSCManager, unable to check if DNS service is running");
        return false;
    }
    SCM::Handle service;
    // The open also fails when no service of that name is installed, so a machine without the DNS
    // role gets its false here.
    if (SCM::openService("DNS", kyv::platform::ServiceSecurity::kQueryStatus, service) != 0) {
        KYV_LOG(LOG_DEBUG, "DNS: Unable to get a handle on DNS service");
        return false;
    }
    SCM::Status status;
    if (SCM::queryStatus(service, status) != 0) {
        KYV_LOG(LOG_ERROR, "DNS: Unable to get service's process status");
        return false;
    }
    KYV_LOG(LOG_DEBUG, "DNS: Service state is: " + std::to_string(status.currentState));
    return status.currentState == SCM::kStartPending || status.currentState == SCM::kRunning;
}

bool isWindowsServer()
{
    return version().wProductType != kWorkstation;
}

bool isWindowsServer2016OrGreater()
{
    const OSVERSIONINFOEXW info = loggedVersion();
    return info.wProductType != kWorkstation && info.dwMajorVersion >= 10;
}

bool isWindowsServerUpToVersion10()
{
    const OSVERSIONINFOEXW info = loggedVersion();
    return info.wProductType != kWorkstation && info.dwMajorVersion <= 10;
}

bool isWindowsServer2008R2OrOlder()
{
    const OSVERSIONINFOEXW info = loggedVersion();
    // The major number has to be tested beside the minor one: 10.0 has minor 0 and would pass on
    // that alone, while 6.1 passes both.
    return info.wProductType != kWorkstation && info.dwMajorVersion <= 6 && info.dwMinorVersion <= 1;
}
