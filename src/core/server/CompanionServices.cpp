/*
 * Looks after the programs that accompany the core: the updater and watchdog services and the
 * staged OpenVPN and WireGuard files. updateServices sees to both services once, while waitAMinute
 * goes on checking the watchdog until the core exits. Both leave the services alone while an
 * installation is marked as in progress.
 */
#include "core/server/VTServer.h"

#include "common/ExitingFlag.h"
#include "common/KYVLogger.h"
#include "core/server/StagedBinary.h"
#include "corelib/KYVServiceManager.h"
#include "corelib/VTFile.h"
#include "corelib/VTSettings.h"
#include "version/ProductVersion.h"

#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

constexpr const char* kProductFolder = "c:\\Program Files\\KYV Connect\\";

// The installer and the updater set it while they replace the product's files.
bool installationInProgress()
{
    // Any text counts, even "0"; only an empty setting means that no installation is running.
    return !VTSettings::getSetting("disableWatchdog").empty();
}

} // namespace

void VTServer::updateServices()
{
    if (installationInProgress()) {
        KYV_LOG(LOG_INFO, "an update is in progress, not starting watchdog/updater");
        return;
    }
    KYVServiceManager::ensureUpdaterService(true, KYVServiceManager::kUpdaterVersion);
    KYVServiceManager::ensureWatchdogService(true, kyv::productVersion());
}

void VTServer::waitAMinute()
{
    Conditional& wake = trigger(WaitAMinute);
    while (!isExiting()) {
        wake.waitUntil(100, 1);
        if (isExiting())
            break;
        if (installationInProgress())
            KYV_LOG(LOG_INFO, "not starting watchdog, an installation is in progress");
        else
            KYVServiceManager::ensureWatchdogService(false, kyv::productVersion());
        // The exiting flag is looked at again after each step that can take time, so that shutdown
        // does not have to sit out another pause.
        if (isExiting())
            break;
        // Gives 60 to 119 seconds.
        const int seconds = 60 + std::rand() % 60;
        KYV_LOG(LOG_DEBUG, "Waiting for " + std::to_string(seconds) + " seconds");
        {
            // m_stopWaitingAMinute is tested as the wait's condition, so a stop requested just
            // before the wait begins ends it at once.
            std::unique_lock lock(m_stopWake.mutex());
            m_stopWake.waitUntil(lock, ExitWake::deadlineAfter(std::chrono::seconds(seconds)),
                                 [this] { return m_stopWaitingAMinute.load(); });
        }
        if (isExiting()) {
            wake.set(0);
            return;
        }
        wake.updateTime();
        // The trigger is put back to 0 after each pass and on each way out of the loop.
        wake.set(0);
    }
    wake.set(0);
}

void VTServer::installNewOpenvpn()
{
    StagedBinary::install(std::string(kProductFolder) + "NewOpenvpn\\", "kyvvpn.exe", kProductFolder, VTFile::md5Hex);
}

void VTServer::installNewWireguard()
{
    StagedBinary::install(std::string(kProductFolder) + "NewWG\\", "wireguard.dll", kProductFolder, VTFile::sha512Hex);
}
