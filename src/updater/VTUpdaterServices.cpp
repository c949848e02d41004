/*
 * Points the product's services at the programs of a given version folder and gets the core
 * service running. Every such change first passes programPresent, so a service is not moved to a
 * program file that does not exist. The services are handled one after another, and trouble with
 * one does not keep the next from its turn.
 */
#include "updater/VTUpdater.h"

#include "common/KYVLogger.h"
#include "corelib/VTFile.h"
#include "corelib/VTSettings.h"
#include "version/ProductVersion.h"

#include <functional>

namespace {

// A service is pointed only at a program that is there: a release whose
// folder was not laid out leaves the service as it is.
bool programPresent(const std::string& service, const std::string& program)
{
    if (VTFile::fileExists(program))
        return true;
    KYV_LOG(LOG_WARN, "Program " + program + " is missing, leaving service " + service + " as it is");
    return false;
}

void ensureService(const char* service, const std::string& program, const std::function<bool()>& ensure)
{
    // The result of ensure is dropped, so the caller goes on to the next service either way. The
    // callbacks capture by reference, which holds because they run before this call returns.
    if (programPresent(service, program))
        ensure();
}

} // namespace

void VTUpdater::ensureServices(const std::string& versionFolder, const std::string& updaterVersionFolder)
{
    using Services = KYVServiceManager;
    ensureService(Services::kCoreServiceName, Services::coreExecutable(versionFolder),
                  [&] { return Services::ensureCoreService(false, versionFolder); });
    ensureService(Services::kAgentServiceName, Services::agentExecutable(versionFolder),
                  [&] { return Services::ensureAgentService(false, versionFolder); });
    // Any text at all in this setting counts, even "0"; only an empty one lets the watchdog be set
    // up.
    if (!VTSettings::getSetting("disableWatchdog").empty())
        KYV_LOG(LOG_INFO, "not starting watchdog as we are in a manual install");
    else
        ensureService(Services::kWatchdogServiceName, Services::watchdogExecutable(versionFolder),
                      [&] { return Services::ensureWatchdogService(false, versionFolder); });
    // The updater has a folder of its own, separate from the one the other three services share.
    ensureService(Services::kUpdaterServiceName, Services::updaterExecutable(updaterVersionFolder),
                  [&] { return Services::ensureUpdaterService(false, updaterVersionFolder); });
}

// Returns whether the core service could be started. A path that could not be updated, or a
// missing program, only leaves a warning, and the start is still tried with the service as it
// stands.
bool VTUpdater::installCoreService()
{
    KYV_LOG(LOG_INFO, "Installing core service/helper");
    std::string version = VTSettings::getSetting("Version");
    if (version.empty())
        version = kyv::productVersion();
    const std::string program = KYVServiceManager::coreExecutable(version);
    // The order of the two tests matters: updateService runs only once the program is known to be
    // there.
    if (programPresent(m_coreService->name(), program) && !m_coreService->updateService(program, false))
        KYV_LOG(LOG_WARN, "Failed to update core path");
    if (!m_coreService->startService()) {
        KYV_LOG(LOG_ERROR, "Failure to ensure core service is running");
        return false;
    }
    return true;
}
