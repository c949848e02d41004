/*
 * Turns the primary adapter off and on again through netsh after a disconnect. run() decides
 * whether this is needed, looks up the name, disables the adapter, waits until it is reported down
 * and enables it with retries. Once the disable command has been tried, both outcomes lead to
 * enable(). Processes, sleeps and network queries go through m_hooks, and the default functions
 * here carry out the same work on the real system.
 */
#include "core/protection/PrimaryAdapterCycle.h"

#include "common/KYVLogger.h"
#include "corelib/KYVAdapters.h"
#include "corelib/VTNetworking.h"

#include <thread>
#include <utility>

namespace {

std::string netshCommand(const std::string& name, const char* state)
{
    // The quotes hold together a name with spaces: for "Ethernet 2" the command ends in name =
    // "Ethernet 2" admin=disable.
    return "netsh interface set interface name = \"" + name + "\" admin=" + state;
}

} // namespace

PrimaryAdapterCycle::PrimaryAdapterCycle(Hooks hooks) : m_hooks(std::move(hooks)) { }

// The friendly name, not the GUID form of the interface: netsh names an
// interface by it, and the status check matches it.
std::string PrimaryAdapterCycle::defaultAdapterName()
{
    const int index = VTNetworking::getDefaultRouteInterfaceIndex();
    // Index 0 stands for no default route here. The empty name makes run() leave the adapter
    // alone.
    if (index == 0)
        return {};
    const auto adapter = KYVAdapters::getAdapterByIndex(static_cast<uint64_t>(index));
    return adapter ? adapter->getName() : std::string();
}

bool PrimaryAdapterCycle::defaultIsAdapterNotDown(const std::string& name, bool& failed)
{
    return VTNetworking::isAdapterNotDown(name, failed);
}

int PrimaryAdapterCycle::defaultStart(const std::string& commandLine, VTProcess::ProcessInformation& info)
{
    return VTProcess::startProcess(commandLine, info);
}

void PrimaryAdapterCycle::defaultSleep(std::chrono::milliseconds length)
{
    std::this_thread::sleep_for(length);
}

bool PrimaryAdapterCycle::defaultRemoveBadRoutes()
{
    return VTNetworking::removeBadTestNetRoutes();
}

// Starts a command and waits for it no longer than processLimit. The result separates three cases:
// not started, started but ended by force, and ended by itself, where exitCode is set only if it
// could be read.
PrimaryAdapterCycle::Run PrimaryAdapterCycle::runBounded(const std::string& commandLine, const char* hangWarning,
                                                         const char* terminateError)
{
    Run run;
    VTProcess::ProcessInformation info;
    if (m_hooks.startProcess(commandLine, info) != 0)
        return run;
    run.started = true;
    const auto limit = static_cast<int64_t>(m_hooks.processLimit.count());
    // Any other wait result, a failed wait included, is treated as a hang.
    if (info.hProcess.wait(limit) != kyv::platform::Process::kWaitObject0) {
        KYV_LOG(LOG_WARN, hangWarning);
        // The 0 given here becomes the exit code of the killed process, but the return below comes
        // before any code is read, so a killed command can't pass for a successful one.
        if (!info.hProcess.terminate(0))
            KYV_LOG(LOG_ERROR, terminateError);
        return run;
    }
    run.ended = true;
    if (uint32_t code = 0; info.hProcess.exitCode(code))
        run.exitCode = code;
    return run;
}

void PrimaryAdapterCycle::waitUntilDisabled(const std::string& name)
{
    // Checks once more than it sleeps, so an adapter already down costs no wait. A failed check
    // counts as not yet known and is repeated. When the waits are used up it simply returns, and
    // the caller goes on to enable.
    for (int waits = 0;; ++waits) {
        bool failed = false;
        const bool notDown = m_hooks.isAdapterNotDown(name, failed);
        if (!notDown && !failed)
            return;
        if (waits >= kDisabledWaits) {
            if (failed)
                KYV_LOG(LOG_INFO, "An error occured waiting for adapter to become disabled");
            return;
        }
        m_hooks.sleep(std::chrono::milliseconds(100));
        KYV_LOG(LOG_INFO, "Waiting for adapter to become disabled");
    }
}

// An enable that could not be started, failed or had to be ended is tried
// again: the adapter must not stay disabled.
void PrimaryAdapterCycle::enable(const std::string& name)
{
    for (int attempt = 1;; ++attempt) {
        const Run run = runBounded(netshCommand(name, "enable"),
                                   "VPN: enable primary adapter process isn't responding. Trying to kill it with force...",
                                   "TerminateProcess failed to terminate enable primary adapter process");
        // An empty optional never equals 0, so a command that didn't start, was killed or left no
        // readable code counts as a failure as well.
        if (run.exitCode == 0u)
            break;
        // The order of the tests matters: only the last branch reads the exit code, and there it
        // is known to hold a value.
        if (!run.started)
            KYV_LOG(LOG_WARN, "Unable to execute enable primary adapter command");
        else if (!run.ended)
            KYV_LOG(LOG_WARN, "Enable primary adapter command did not finish");
        else if (!run.exitCode)
            KYV_LOG(LOG_WARN, "Enable primary adapter command ended with an exit code that could not be read");
        else
            KYV_LOG(LOG_WARN, "Enable primary adapter command failed with exit code " + std::to_string(*run.exitCode));
        // Tested before the sleep, so that no second is lost after the last attempt.
        if (attempt >= kEnableStarts) {
            KYV_LOG(LOG_ERROR, "Primary adapter " + name + " may stay disabled: its enable command did not succeed");
            return;
        }
        m_hooks.sleep(std::chrono::seconds(1));
    }
    KYV_LOG(LOG_INFO, "Done enabling primary adapter");
}

void PrimaryAdapterCycle::run(bool wipeRoutesOnDisconnect)
{
    // With wipeRoutesOnDisconnect set, the adapter is always cycled and the route removal isn't
    // called; otherwise the cycle depends on that call returning true.
    if (!wipeRoutesOnDisconnect && !m_hooks.removeBadTestNetRoutes())
        return;
    // Looked up before the disable, since the default lookup follows the default route, which an
    // adapter that is down no longer provides. Both commands use this one name.
    const std::string name = m_hooks.adapterName();
    if (name.empty()) {
        KYV_LOG(LOG_WARN, "Unable to find primary adapter name, so not toggling primary adapter");
        return;
    }
    KYV_LOG(LOG_INFO, "Disabling primary adapter " + name + " after disconnect");
    // Only the start counts here: a disable that hung or returned an error may still have taken
    // effect, so the wait and the enable follow all the same.
    if (runBounded(netshCommand(name, "disable"),
                   "VPN: disable primary adapter process isn't responding. Terminating process...",
                   "TerminateProcess failed to terminate disable tap adapter process")
            .started) {
        KYV_LOG(LOG_INFO, "Done disabling primary adapter");
        waitUntilDisabled(name);
    } else {
        // Nothing may have run, or the start failed after all: enabling an
        // enabled adapter does no harm.
        KYV_LOG(LOG_WARN, "Unable to execute disable primary adapter command");
    }
    enable(name);
}
