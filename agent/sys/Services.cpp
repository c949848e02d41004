/*
 * Queries, starts and stops Windows services through the service control manager. The two Ensure
 * calls take the same path: check the state, send a start or stop if needed, then check again. The
 * start and stop steps accept a pending state as success and do not wait, so the final check sees
 * whatever state the service has reached by then. Each step opens the service anew, so no handle
 * or status is carried over and the state may change in between.
 */
#include "agent/sys/Services.h"

#include "agent/file/Files.h"
#include "agent/sys/Win32Error.h"
#include "platform/processes/WinCommandLine.h"
#include "platform/services/ServiceControlManager.h"

#include <vector>

namespace kyv::agent::sys {

using Scm = platform::ServiceControlManager;

namespace {
constexpr std::uint32_t kServiceAllAccess = 0xF01FF;
constexpr std::uint32_t kServiceQueryConfig = 0x0001;

Error failed(const std::string& text, std::uint32_t code)
{
    return Error::make(text + ": " + win32Text(code));
}

// Connects, opens the service and queries its status; the op name starts
// each error text (the stop path writes its texts in lower case).
Error openAndQuery(const std::string& op, const std::string& name, Scm::Handle& handle, Scm::Status& status, bool lowerCase)
{
    std::uint32_t rc = Scm::openManager(Scm::kManagerConnect);
    if (rc != 0) return Error::make(op + (lowerCase ? ": failed to start service manager " : ": Failed to start service manager ") + win32Text(rc));
    // One access mask covers querying, starting, stopping and reconfiguring, so a caller without
    // all of these rights gets an open error even when it only wants the status.
    rc = Scm::openService(name, kServiceAllAccess, handle);
    if (rc != 0) return failed(op + (lowerCase ? ": failed to open service " : ": Failed to open service ") + name, rc);
    rc = Scm::queryStatus(handle, status);
    if (rc != 0) return failed(op + (lowerCase ? ": failed to query service " : ": Failed to query service ") + name, rc);
    return {};
}
} // namespace

Result<std::string> Services::ProgramOf(const std::string& serviceName)
{
    std::uint32_t rc = Scm::openManager(Scm::kManagerConnect);
    if (rc != 0) return {{}, failed("ProgramOf: Failed to start service manager", rc)};
    Scm::Handle handle;
    rc = Scm::openService(serviceName, kServiceQueryConfig, handle);
    if (rc != 0) return {{}, failed("ProgramOf: Failed to open service " + serviceName, rc)};
    Scm::Config config;
    std::size_t needed = 0;
    // Most of the work is done by one call with 8192 bytes. When the configuration is larger,
    // needed receives the required size and the call is repeated once with it.
    rc = Scm::queryConfig(handle, 8192, config, needed);
    if (rc == platform::Win32Error::kInsufficientBuffer) rc = Scm::queryConfig(handle, needed, config, needed);
    if (rc != 0) return {{}, failed("ProgramOf: Failed to get service config " + serviceName, rc)};
    // The image path is a command line, not a plain path: "C:\Program Files\A\a.exe" -s, with the
    // quotes, splits into the program C:\Program Files\A\a.exe and the argument -s.
    const std::vector<std::string> words = platform::WinCommandLine::split(config.binaryPathName);
    // A blank image path may give no word at all, and a pair of empty quotes an empty one; neither
    // names a program.
    if (words.empty() || words.front().empty())
        return {{}, Error::make("ProgramOf: service " + serviceName + " has no image path")};
    return {words.front(), {}};
}

Result<bool> Services::isServiceRunning(const std::string& name)
{
    Scm::Handle handle;
    Scm::Status status;
    if (Error err = openAndQuery("isServiceRunning", name, handle, status, false)) return {false, err};
    return {status.currentState == Scm::kRunning, {}};
}

Error Services::startService(const ServiceDetails& details)
{
    Scm::Handle handle;
    Scm::Status status;
    if (Error err = openAndQuery("startService", details.Name, handle, status, false)) return err;
    // Windows refuses to start a service that already runs, so this early return is what makes a
    // repeated start succeed.
    if (status.currentState == Scm::kRunning || status.currentState == Scm::kStartPending) return {};
    std::uint32_t rc = Scm::startService(handle);
    if (rc != 0) return failed("startService: Failed to start service " + details.Name, rc);
    // status still holds the state from before the start, so it has to be read again before it is
    // judged.
    rc = Scm::queryStatus(handle, status);
    if (rc != 0) return failed("startService: Failed to query service " + details.Name + " after start", rc);
    if (status.currentState != Scm::kRunning && status.currentState != Scm::kStartPending)
        return Error::make("startService: Failed: Service is not starting: " + std::to_string(status.currentState));
    return {};
}

Error Services::stopService(const ServiceDetails& details)
{
    Scm::Handle handle;
    Scm::Status status;
    if (Error err = openAndQuery("stopService", details.Name, handle, status, true)) return err;
    // A stop already under way counts as done; the start type is then left as it is, even with
    // ChangeStartType set.
    if (status.currentState == Scm::kStopped || status.currentState == Scm::kStopPending) return {};
    Scm::Config config;
    std::size_t needed = 0;
    // The configuration is read even when ChangeStartType is false, so a failure here prevents the
    // stop in either case.
    std::uint32_t rc = Scm::queryConfig(handle, 8192, config, needed);
    if (rc == platform::Win32Error::kInsufficientBuffer) rc = Scm::queryConfig(handle, needed, config, needed);
    if (rc != 0) return failed("stopService: failed to get service config " + details.Name, rc);
    // The start type changes before the stop is sent: if the change fails, the service is left
    // running. If the stop fails afterwards, the new start type stays, as nothing here puts the
    // old one back.
    if (details.ChangeStartType && config.startType != Scm::kDemandStart) {
        Scm::ConfigChange change;
        change.startType = Scm::kDemandStart;
        rc = Scm::changeConfig(handle, change);
        if (rc != 0) return failed("failed to set service config " + details.Name, rc);
    }
    // The control call also updates status, so the check below needs no further query.
    rc = Scm::controlService(handle, Scm::kControlStop, status);
    if (rc != 0) return failed("stopService: failed to stop service " + details.Name, rc);
    if (status.currentState != Scm::kStopPending && status.currentState != Scm::kStopped)
        return Error::make("stopService: failed: service is not stopped or stopping: " + std::to_string(status.currentState));
    return {};
}

Result<bool> Services::EnsureServiceIsRunning(const ServiceDetails& details)
{
    auto running = isServiceRunning(details.Name);
    if (running.err) return {false, Error::make("EnsureServiceIsRunning: Failed to check if service is running " + running.err.text())};
    if (running.value) return {true, {}};
    if (Error err = startService(details)) return {false, Error::make("EnsureServiceIsRunning: Failed to start service " + err.text())};
    // startService accepts start pending, while this check asks for exactly the running state.
    // That gap is how the result can be false without an error.
    running = isServiceRunning(details.Name);
    if (running.err) return {false, Error::make("EnsureServiceIsRunning: Failed to check if service is running " + running.err.text())};
    return {running.value, {}};
}

Error Services::EnsureServiceIsStopped(const ServiceDetails& details)
{
    auto running = isServiceRunning(details.Name);
    if (running.err) return Error::wrap("EnsureServiceIsStopped: failed to check if service is running", running.err);
    if (!running.value) return {};
    if (Error err = stopService(details)) return Error::wrap("EnsureServiceIsStopped: failed to stop service", err);
    // This looks once and does not wait. Stop pending passes, because it is no longer the running
    // state.
    running = isServiceRunning(details.Name);
    if (running.err) return Error::wrap("EnsureServiceIsStopped: failed to check if service is running after stop", running.err);
    if (running.value) return Error::make("EnsureServiceIsStopped: Service is running and could not be stopped");
    return {};
}

Result<bool> Services::IsServiceInstalled(const std::string& programPath, const std::string& serviceName)
{
    // The file is looked for first, so a missing program gives the answer without contacting the
    // service manager.
    auto exists = file::Files::Exists(programPath);
    if (exists.err) return {false, Error::wrapText("isServiceInstalled: failed trying to find " + programPath, exists.err)};
    if (!exists.value) return {false, {}};
    std::uint32_t rc = Scm::openManager(Scm::kManagerConnect);
    if (rc != 0) return {false, Error::wrapText("isServiceInstalled: failed connecting to service manager", win32Error(rc))};
    Scm::Handle handle;
    // Asks for the status right alone, so this check works for callers that openAndQuery would
    // turn away.
    rc = Scm::openService(serviceName, 0x0004 /* SERVICE_QUERY_STATUS */, handle);
    if (rc == 0) return {true, {}};
    // A missing service is recognised by the wording that win32Text returns. If that wording
    // changes, the result turns from false into an error.
    if (win32Text(rc).find("service does not exist") != std::string::npos) return {false, {}};
    return {false, Error::wrapText("isServiceInstalled: Failed to open service " + serviceName, win32Error(rc))};
}

} // namespace kyv::agent::sys
