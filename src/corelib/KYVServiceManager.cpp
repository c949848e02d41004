/*
 * Keeps Windows services registered, pointed at the right executable, started, stopped and locked
 * through the service control manager. The fullest path is ensureServiceRunning: it creates or
 * repoints the service, sets it to auto start, checks that it is not disabled and then starts it,
 * and the updater, watchdog, core and agent helpers feed it their names and paths. Starting and
 * stopping send a request and then judge progress by polling the status, pausing for waitStep
 * between polls. The wait bounds and the restart mutex are shared by all objects in the process,
 * whichever service they name.
 */
#include "corelib/KYVServiceManager.h"

#include "common/ExitingFlag.h"
#include "common/KYVLogger.h"
#include "corelib/VTSettings.h"
#include "platform/processes/WinCommandLine.h"
#include "platform/host/WinPath.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

namespace {

using SCM = kyv::platform::ServiceControlManager;
using kyv::platform::Win32Error;

// Requested by each open and create in this file, even for plain queries, so an account that lacks
// any of these rights gets no handle at all.
constexpr uint32_t kServiceAllAccess = 0xF01FF;
// Limits how long startService waits for a pending stop: with the default bounds of 1 s and 10 s,
// 60 waits last between one and ten minutes.
constexpr int kStartWaits = 60;

// One mutex for the whole process, so restarts of different services also run one after another.
// Direct calls to startService or stopService do not take it.
std::mutex g_restartMutex;
std::atomic<long long> g_shortestWaitMs{1000};
std::atomic<long long> g_longestWaitMs{10000};

std::string code(uint32_t error)
{
    return std::to_string(error);
}

// Uses the steady clock, so that setting the system time cannot stretch or cut short the stop
// timeout measured with it.
long long tickMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Windows joins path elements with one backslash between them.
std::string joinPath(const std::string& base, const std::string& element)
{
    // An element joined to an empty base stays as it is, with no leading backslash. A base that
    // already ends in either slash gets no second one, which lets the folder constants end in a
    // backslash.
    if (base.empty())
        return element;
    char last = base.back();
    return base + (last == '\\' || last == '/' ? "" : "\\") + element;
}

std::string withoutEnclosingQuotes(const std::string& text, bool* wasQuoted = nullptr)
{
    // The size check keeps a lone quote character from counting as both the opening and the
    // closing one. One pair at most is removed.
    bool quoted = text.size() >= 2 && text.front() == '"' && text.back() == '"';
    if (wasQuoted)
        *wasQuoted = quoted;
    return quoted ? text.substr(1, text.size() - 2) : text;
}

// Keeps a path such as c:\Program Files\a.exe one argument when the command line is split again;
// text without a space stays bare.
std::string quotedWhenSpaced(const std::string& text)
{
    return text.find(' ') == std::string::npos ? text : "\"" + text + "\"";
}

// Same volume and file identifier, as the file system tells it.
bool sameFile(const std::string& a, const std::string& b)
{
    // The error code overload keeps a missing file from throwing. Any failure to compare counts as
    // "not the same file", which sends updateService on to its own existence check.
    std::error_code ec;
    bool same = std::filesystem::equivalent(kyv::platform::WinPath::toHost(a), kyv::platform::WinPath::toHost(b), ec);
    return !ec && same;
}

// The first status query of an operation; its failure is logged.
bool queryFirstStatus(const SCM::Handle& handle, SCM::Status& status)
{
    uint32_t error = SCM::queryStatus(handle, status);
    if (error != Win32Error::kSuccess) {
        KYV_LOG(LOG_ERROR, "QueryServiceStatusEx failed with error " + code(error));
        return false;
    }
    return true;
}

} // namespace

KYVServiceManager::KYVServiceManager(const std::string& serviceName) : m_serviceName(serviceName) {}

void KYVServiceManager::setWaitBounds(std::chrono::milliseconds shortest, std::chrono::milliseconds longest)
{
    // The shortest bound must not exceed the longest, because std::clamp in waitStep is undefined
    // otherwise. The change reaches waits on all objects, including loops already under way.
    g_shortestWaitMs = shortest.count();
    g_longestWaitMs = longest.count();
}

std::chrono::milliseconds KYVServiceManager::waitStep(uint32_t waitHintMs)
{
    // With the default bounds a hint of 30000 gives 3000 ms, a hint of 0 is raised to 1000 ms, and
    // a hint of 200000 gives 20000, cut to 10000 ms.
    long long step = waitHintMs / 10;
    long long shortest = g_shortestWaitMs;
    long long longest = g_longestWaitMs;
    return std::chrono::milliseconds(std::clamp(step, shortest, longest));
}

std::optional<KYVServiceManager::Handle> KYVServiceManager::openService() const
{
    if (SCM::openManager(SCM::kManagerAllAccess) != Win32Error::kSuccess) {
        KYV_LOG(LOG_ERROR, "Unable to get service manager");
        return std::nullopt;
    }
    Handle handle;
    // A failure here is not logged, since callers such as ensureServiceExists and serviceExists
    // take the empty result as an ordinary answer.
    if (SCM::openService(m_serviceName, kServiceAllAccess, handle) != Win32Error::kSuccess)
        return std::nullopt;
    return handle;
}

std::optional<KYVServiceManager::Handle> KYVServiceManager::createService(const std::string& commandLine,
                                                                          bool autoStart) const
{
    if (SCM::openManager(SCM::kManagerAllAccess) != Win32Error::kSuccess) {
        KYV_LOG(LOG_ERROR, "Unable to get service manager");
        return std::nullopt;
    }
    SCM::Config config;
    config.serviceType = SCM::kOwnProcess;
    config.startType = autoStart ? SCM::kAutoStart : SCM::kDemandStart;
    config.errorControl = SCM::kErrorNormal;
    // Stored as given, so a path with spaces has to arrive already quoted; updateService sees to
    // that.
    config.binaryPathName = commandLine;
    config.serviceStartName = "LocalSystem";
    config.displayName = m_serviceName;
    Handle handle;
    uint32_t error = SCM::createService(m_serviceName, config, kServiceAllAccess, handle);
    if (error != Win32Error::kSuccess) {
        KYV_LOG(LOG_ERROR, "CreateService failed: " + code(error));
        return std::nullopt;
    }
    return handle;
}

bool KYVServiceManager::ensureServiceExists(const std::string& commandLine, bool autoStart) const
{
    // The command line matters only when the service has to be created; a service that opens keeps
    // the one it has. Any failed open leads to a create attempt, not just a missing service.
    if (!openService() && !createService(commandLine, autoStart)) {
        KYV_LOG(LOG_ERROR, "Unable to create service " + m_serviceName + " with command " + commandLine);
        return false;
    }
    if (autoStart)
        setAutoStart();
    return true;
}

bool KYVServiceManager::startService() const
{
    auto handle = openService();
    if (!handle)
        return false;
    SCM::Status status;
    if (!queryFirstStatus(*handle, status))
        return false;
    uint32_t error = Win32Error::kSuccess;
    // Paused and pending states count as running here too, so true means no start was needed, not
    // that the service is in the running state.
    if (status.currentState != SCM::kStopped && status.currentState != SCM::kStopPending) {
        KYV_LOG(LOG_INFO, "Service " + m_serviceName + " is already running");
        return true;
    }
    // A service that is still stopping cannot be started, so the stop has to finish first.
    if (status.currentState == SCM::kStopPending) {
        int waits = 0;
        while (status.currentState == SCM::kStopPending) {
            if (waits == kStartWaits) {
                KYV_LOG(LOG_WARN, "Gave up trying to start service");
                return false;
            }
            ++waits;
            std::this_thread::sleep_for(waitStep(status.waitHint));
            error = SCM::queryStatus(*handle, status);
            if (error != Win32Error::kSuccess) {
                KYV_LOG(LOG_ERROR, "QueryServiceStatusEx failed " + code(error));
                return false;
            }
            // Exiting ends the wait only while the stop is still pending. If this same poll shows
            // the service stopped, the loop ends and the start is still sent.
            if (isExiting() && status.currentState == SCM::kStopPending) {
                KYV_LOG(LOG_ERROR, "giving up service shutdown as the this service has ended");
                return false;
            }
        }
    }
    error = SCM::startService(*handle);
    // Someone else may have started the service since the last status query, and that serves the
    // caller just as well. True means the start was accepted; the service may still be in its
    // start pending state.
    if (error == Win32Error::kSuccess || error == Win32Error::kServiceAlreadyRunning)
        return true;
    KYV_LOG(LOG_ERROR, "StartService failed with error: " + code(error));
    return false;
}

bool KYVServiceManager::stopService(uint32_t tries) const
{
    KYV_LOG(LOG_INFO, "Ensuring service successfully stopped " + m_serviceName);
    auto handle = openService();
    if (!handle) {
        KYV_LOG(LOG_ERROR, "Unable to get service handle to stop service " + m_serviceName);
        return false;
    }
    SCM::Status status;
    if (!queryFirstStatus(*handle, status))
        return false;
    uint32_t error = Win32Error::kSuccess;
    if (status.currentState == SCM::kStopped) {
        KYV_LOG(LOG_INFO, "Service " + m_serviceName + " is already stopped");
        return true;
    }
    SCM::Status ignored;
    // Only asks for the stop. Whether it worked is decided by the polls below, so the reply status
    // is not used.
    SCM::controlService(*handle, SCM::kControlStop, ignored);
    long long since = tickMs();
    uint32_t checkPoint = status.checkPoint;
    uint32_t tried = 0;
    // Ends when the service is stopped, a query fails, the process is exiting or the tries are
    // used up. One try is one wait and one poll, so tries of 5 with the default bounds waits
    // between 5 and 50 seconds.
    for (;;) {
        if (isExiting())
            break;
        if (tries != 0) {
            if (tried == tries)
                break;
            ++tried;
        }
        std::this_thread::sleep_for(waitStep(status.waitHint));
        error = SCM::queryStatus(*handle, status);
        if (error != Win32Error::kSuccess) {
            KYV_LOG(LOG_ERROR, "QueryServiceStatusEx failed " + code(error));
            return false;
        }
        // A rising checkpoint is how a service reports that its stop is advancing, so it restarts
        // the timeout. With a hint of 30000 the polls come every 3 s, and the stop is sent again
        // once more than 30 s pass without a higher checkpoint.
        if (status.checkPoint > checkPoint) {
            checkPoint = status.checkPoint;
            since = tickMs();
        } else if (tickMs() - since > static_cast<long long>(status.waitHint)) {
            KYV_LOG(LOG_INFO, "Timeout waiting for service to stop try:" + std::to_string(tried) + " of " +
                                  std::to_string(tries));
            SCM::controlService(*handle, SCM::kControlStop, ignored);
            since = tickMs();
            // Taken over even when it is lower than before, so that a count starting afresh after
            // the repeated stop is still seen as progress.
            checkPoint = status.checkPoint;
        }
        if (status.currentState == SCM::kStopped) {
            KYV_LOG(LOG_INFO, "Stopped service successfully " + m_serviceName);
            return true;
        }
    }
    if (status.currentState == SCM::kStopped) {
        KYV_LOG(LOG_INFO, "Stopped service successfully " + m_serviceName);
        return true;
    }
    KYV_LOG(LOG_ERROR, "Service never stopped successfully " + m_serviceName);
    return false;
}

int KYVServiceManager::restartService(uint32_t tries) const
{
    // Held across both the stop and the start, waits included, so that two restarts cannot
    // interleave and one stop what the other has just started.
    std::lock_guard lock(g_restartMutex);
    if (!stopService(tries)) {
        KYV_LOG(LOG_ERROR, "Unable to stop service " + m_serviceName);
        return 0;
    }
    if (!startService()) {
        KYV_LOG(LOG_ERROR, "Unable to start service " + m_serviceName);
        return 0;
    }
    return 1;
}

std::string KYVServiceManager::getBinaryPath() const
{
    auto handle = openService();
    if (!handle)
        return {};
    // A first guess. When the configuration does not fit, the query reports the size it needs and
    // the loop repeats with that, so an entry needing 300 bytes takes two rounds.
    size_t size = 64;
    for (;;) {
        SCM::Config config;
        size_t needed = 0;
        uint32_t error = SCM::queryConfig(*handle, size, config, needed);
        if (error == Win32Error::kSuccess)
            return config.binaryPathName;
        // Asking again makes sense only with a larger buffer; without the size comparison an
        // unchanged size would loop forever. The empty result also stands for a service that
        // cannot be opened.
        if (error != Win32Error::kInsufficientBuffer || needed <= size)
            return {};
        size = needed;
    }
}

bool KYVServiceManager::isServiceEnabled() const
{
    auto handle = openService();
    if (!handle)
        return false;
    SCM::Config config;
    size_t needed = 0;
    // A query with no room is meant to fail: insufficient buffer is the expected answer and brings
    // the size for the real query. Any other result is treated as an error.
    uint32_t error = SCM::queryConfig(*handle, 0, config, needed);
    if (error != Win32Error::kInsufficientBuffer) {
        KYV_LOG(LOG_ERROR, "QueryServiceConfig failed: " + code(error));
        return false;
    }
    error = SCM::queryConfig(*handle, needed, config, needed);
    if (error != Win32Error::kSuccess) {
        KYV_LOG(LOG_ERROR, "QueryServiceConfig failed: " + code(error));
        return false;
    }
    // Demand start counts as enabled as well, so true does not prove that the service is set to
    // auto start.
    return config.startType != SCM::kDisabled;
}

bool KYVServiceManager::isServiceRunning() const
{
    if (SCM::openManager(SCM::kManagerConnect) != Win32Error::kSuccess) {
        KYV_LOG(LOG_ERROR, "Unable to create handle to service manager to check running services");
        return false;
    }
    Handle handle;
    uint32_t error = SCM::openService(m_serviceName, kServiceAllAccess, handle);
    if (error != Win32Error::kSuccess) {
        KYV_LOG(LOG_WARN, "Service " + m_serviceName + " doesn't exist, last error: " + code(error));
        return false;
    }
    SCM::Status status;
    if (!queryFirstStatus(handle, status))
        return false;
    // Narrower than the test in startService: a paused service is not running here, while one that
    // is still starting is.
    if (status.currentState != SCM::kRunning && status.currentState != SCM::kStartPending)
        return false;
    KYV_LOG(LOG_INFO, "Service " + m_serviceName + " is running or pending start");
    return true;
}

void KYVServiceManager::setAutoStart() const
{
    auto handle = openService();
    if (!handle) {
        KYV_LOG(LOG_INFO, "Service " + m_serviceName + " doesn't exist");
        return;
    }
    SCM::ConfigChange change;
    change.startType = SCM::kAutoStart;
    // The outcome is only logged. A caller that depends on it has to query afterwards, as
    // ensureServiceRunning does with isServiceEnabled.
    bool done = SCM::changeConfig(*handle, change) == Win32Error::kSuccess;
    KYV_LOG(LOG_INFO, std::string("Result of setting service to auto start: ") + (done ? "1" : "0"));
}

bool KYVServiceManager::changeServicePath(const std::string& commandLine) const
{
    auto handle = openService();
    if (!handle) {
        KYV_LOG(LOG_INFO, "Service " + m_serviceName + " doesn't exist");
        return false;
    }
    // Changes the registration only; a process that is already running keeps its old executable
    // until the service is restarted.
    SCM::ConfigChange change;
    change.serviceType = SCM::kOwnProcess;
    change.binaryPathName = commandLine;
    uint32_t error = SCM::changeConfig(*handle, change);
    if (error != Win32Error::kSuccess) {
        KYV_LOG(LOG_ERROR, "Failed to change service path to " + commandLine + " error: " + code(error));
        return false;
    }
    return true;
}

// Swaps the program in the registered command line and keeps its arguments. If c:\old\a.exe -x is
// registered and c:\new dir\a.exe is expected, the new line is "c:\new dir\a.exe" -x, with the
// quotes added because of the space.
bool KYVServiceManager::updateService(const std::string& expectedCommandLine, bool restart) const
{
    // The whole text is taken as one path and is not split, so it must carry no arguments;
    // enclosing quotes are optional.
    std::string expected = withoutEnclosingQuotes(expectedCommandLine);
    std::string registeredLine = getBinaryPath();
    std::string registered;
    std::vector<std::string> arguments;
    if (!registeredLine.empty()) {
        auto split = kyv::platform::WinCommandLine::split(registeredLine);
        if (split.empty()) {
            registered = registeredLine;
        } else {
            registered = split.front();
            arguments.assign(split.begin() + 1, split.end());
        }
    }
    registered = withoutEnclosingQuotes(registered);
    KYV_LOG(LOG_INFO, "updateService: Latest should be: " + expected + " Current is: " + registered);

    std::string newCommandLine = quotedWhenSpaced(expected);
    for (const auto& argument : arguments)
        newCommandLine += " " + quotedWhenSpaced(argument);
    KYV_LOG(LOG_INFO, "updateService: newCmdLine:" + newCommandLine);

    // With nothing registered there are no arguments to keep. The service is created with auto
    // start but not started, and restart plays no part on this path.
    if (registeredLine.empty()) {
        if (!ensureServiceExists(newCommandLine, true)) {
            KYV_LOG(LOG_ERROR, "updateService: Unable to ensure service exists");
            return false;
        }
        return true;
    }
    // A service that already runs the expected file is left alone, however
    // its command line is written, so that it is not restarted for nothing.
    if (sameFile(registered, expected))
        return true;
    // Checked before the registration is touched, so that a working service is not pointed at a
    // file that is not there.
    if (!std::filesystem::exists(kyv::platform::WinPath::toHost(expected))) {
        KYV_LOG(LOG_ERROR, "updateService: Unable to change service path to " + expectedCommandLine +
                               " does not exist");
        return false;
    }
    if (!changeServicePath(newCommandLine)) {
        KYV_LOG(LOG_ERROR, "updateService: Unable to change service path to " + expectedCommandLine);
        return false;
    }
    // Tries of 0 sets no limit, so this can block until the old process has stopped or this one is
    // exiting. Without restart, the old executable runs on.
    return restart ? restartService(0) == 1 : true;
}

bool KYVServiceManager::setServiceDescription(const std::string& serviceName, const std::string& description)
{
    auto handle = KYVServiceManager(serviceName).openService();
    return handle && SCM::setDescription(*handle, description) == Win32Error::kSuccess;
}

bool KYVServiceManager::ensureServiceRunning(const std::string& serviceName, const std::string& commandLine,
                                             bool restart)
{
    // The order matters: updateService comes first because it may have to create the service, and
    // auto start must be set before the enabled check because it lifts a disabled start type.
    // After a restart, startService finds the service running and returns true.
    KYVServiceManager service(serviceName);
    if (!service.updateService(commandLine, restart)) {
        KYV_LOG(LOG_WARN, "Failed to update path for service: " + serviceName);
        return false;
    }
    service.setAutoStart();
    // A service that would not start is not running: callers are told so.
    if (service.isServiceEnabled())
        return service.startService();
    KYV_LOG(LOG_WARN, "Cannot start service, it is disabled even though we enabled it: " + serviceName);
    return false;
}

std::string KYVServiceManager::updaterExecutable(const std::string& versionFolder)
{
    // Version folder 88 gives c:\Program Files\KYV Connect\Updater\88\kyvupdater.exe. An empty one
    // gives the executable directly in the Updater folder.
    return joinPath(joinPath(kUpdaterFolder, versionFolder), kUpdaterExecutable);
}

std::string KYVServiceManager::watchdogExecutable(const std::string& versionFolder)
{
    return joinPath(joinPath(kWatchdogFolder, versionFolder), kWatchdogExecutable);
}

// The restart flag matters only when the registered path has to change. Otherwise a stopped
// service is started and a running one is left alone.
bool KYVServiceManager::ensureUpdaterService(bool restart, const std::string& versionFolder)
{
    return ensureServiceRunning(kUpdaterServiceName, updaterExecutable(versionFolder), restart);
}

bool KYVServiceManager::ensureWatchdogService(bool restart, const std::string& versionFolder)
{
    return ensureServiceRunning(kWatchdogServiceName, watchdogExecutable(versionFolder), restart);
}

// The core, the agent and the watchdog share one version folder, which lies directly under the
// product folder; only the updater has a folder of its own.
std::string KYVServiceManager::coreExecutable(const std::string& versionFolder)
{
    return joinPath(joinPath(kWatchdogFolder, versionFolder), kCoreExecutable);
}

std::string KYVServiceManager::agentExecutable(const std::string& versionFolder)
{
    return joinPath(joinPath(kWatchdogFolder, versionFolder), kAgentExecutable);
}

bool KYVServiceManager::ensureCoreService(bool restart, const std::string& versionFolder)
{
    return ensureServiceRunning(kCoreServiceName, coreExecutable(versionFolder), restart);
}

bool KYVServiceManager::ensureAgentService(bool restart, const std::string& versionFolder)
{
    return ensureServiceRunning(kAgentServiceName, agentExecutable(versionFolder), restart);
}

bool KYVServiceManager::serviceExists() const
{
    return openService().has_value();
}

void KYVServiceManager::setFailureActions(uint32_t resetPeriodSeconds,
                                          const std::vector<uint32_t>& restartDelaysMs) const
{
    const auto handle = openService();
    if (!handle)
        return;
    SCM::FailureActions actions;
    actions.resetPeriodSeconds = resetPeriodSeconds;
    // The position in the list decides which failure a delay belongs to: 1000 and 5000 restart the
    // service 1 s after the first failure and 5 s after the second.
    for (const uint32_t delay : restartDelaysMs)
        actions.actions.emplace_back(SCM::FailureAction::Restart, delay);
    if (SCM::setFailureActions(*handle, actions) != Win32Error::kSuccess)
        KYV_LOG(LOG_WARN, "setFailureActions: Failed to set the service configuration");
}

bool KYVServiceManager::setServiceSecurity(bool lock) const
{
    // Works by service name and opens no handle through openService, unlike the other changes in
    // this class.
    uint32_t error = SCM::setSecurity(m_serviceName, lock ? kLockedDescriptor : kUnlockedDescriptor);
    if (error != Win32Error::kSuccess) {
        KYV_LOG(LOG_WARN, "Failed setting service security with error " + code(error));
        return false;
    }
    return true;
}

void KYVServiceManager::lockServices(bool lock)
{
    // The two conditions hold back locking only; unlocking goes through regardless, so a lock can
    // be lifted while an uninstall is under way or the core is stopped.
    if (lock) {
        if (VTSettings::getSetting("uninstallInProgress") == "1") {
            KYV_LOG(LOG_INFO, "Not locking services, an install is in progress");
            return;
        }
        if (!KYVServiceManager(kCoreServiceName).isServiceRunning()) {
            KYV_LOG(LOG_INFO, "Not running as a service, so not locking");
            return;
        }
    }
    // Only the core and the agent are covered; the updater and watchdog keep their descriptors.
    for (const char* name : {kCoreServiceName, kAgentServiceName})
        KYVServiceManager(name).setServiceSecurity(lock);
    // Records the state that was asked for, not the results of the two calls above.
    VTSettings::saveSetting("locked", lock ? "1" : "0");
}
