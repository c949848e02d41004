/*
 * Plays the Windows service manager as a library: there is no central process, and each caller
 * works directly on service records in the shared host state. Handles carry a name and the rights
 * granted at opening, and most calls go through withRecord, which checks both and runs the change
 * in one transaction. Starting writes a start-pending record with a fresh token, launches the
 * program and waits until its control port appears in the record. An ended process is noticed
 * either by a watcher process started for it or by the next call that goes through current, and
 * both may restart the service.
 */
#include "platform/services/ServiceControlManager.h"

#include "platform/host/MachineNamespace.h"
#include "platform/processes/ProcessLauncher.h"
#include "platform/services/ServiceChannel.h"
#include "platform/services/ServiceConfigHold.h"
#include "platform/services/ServiceRecords.h"
#include "platform/services/ServiceSecurity.h"
#include "platform/sim/SimInstall.h"

#include <filesystem>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <thread>

namespace kyv::platform {

namespace {

using SCM = ServiceControlManager;
using Record = ServiceRecords::Record;

// Processes this process started: their handles know the exit code even
// after the process is gone.
std::mutex g_processesMutex;
// Filled by launchWith and emptied by noticeEndedProcess; g_processesMutex guards every access.
std::map<uint32_t, Process> g_processes;

// The handle kept from the launch is preferred. Only for a process started elsewhere is one opened
// by id.
Process processOf(uint32_t pid)
{
    {
        std::lock_guard lock(g_processesMutex);
        auto it = g_processes.find(pid);
        if (it != g_processes.end())
            return it->second;
    }
    return Process::open(pid);
}

// Dropping the handle once the end is recorded keeps a later process with the same id from being
// taken for the old one. An unknown id is ignored.
void forgetProcess(uint32_t pid)
{
    std::lock_guard lock(g_processesMutex);
    g_processes.erase(pid);
}

// Wall-clock time, because the result is stored in the record and compared later by other
// processes.
long long nowSeconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Names one run of a service with 32 hex digits. launchWith and markStartFailed compare it to see
// whether the record still belongs to their run, and sendControl puts it in front of each request.
std::string newToken()
{
    std::random_device random;
    static const char* digits = "0123456789abcdef";
    std::string token;
    for (int i = 0; i < 32; ++i)
        token += digits[random() % 16];
    return token;
}

void audit(HostState::Tx& tx, std::string_view service, uint32_t rights)
{
    tx.exec("INSERT INTO service_audit (account, service, rights) VALUES (?, ?, ?)",
            {ServiceSecurity::callerAccount(), std::string(service), std::to_string(rights)});
}

// The caller's access check against a service's descriptor, audited when
// the descriptor's audit list asks for failures.
bool accessAllowed(HostState::Tx& tx, const Record& record, uint32_t desired)
{
    // A record without a descriptor is checked against the default one. Text that cannot be parsed
    // grants nothing, and leaves no audit entry either.
    auto descriptor = ServiceSecurity::parse(record.sddl.empty() ? ServiceSecurity::kDefaultDescriptor : record.sddl);
    std::string account = ServiceSecurity::callerAccount();
    if (descriptor && ServiceSecurity::grants(*descriptor, account, desired))
        return true;
    if (descriptor && ServiceSecurity::auditsFailure(*descriptor, account, desired))
        audit(tx, record.name, desired);
    return false;
}

// Sees a service whose process ended without reporting stopped: stopped,
// 1067, and the failure actions counted. True when an action asks for a
// restart, with its delay in `delayMs`.
bool noticeEndedProcess(HostState::Tx& tx, Record& record, uint32_t* delayMs = nullptr)
{
    if (record.status.currentState == SCM::kStopped || record.status.processId == 0)
        return false;
    Process process = processOf(record.status.processId);
    // wait(0) only looks and does not block. A process that can no longer be opened counts as
    // ended.
    if (process.valid() && process.wait(0) != Process::kWaitObject0)
        return false;
    uint32_t code = 0;
    // When the exit code cannot be learned the field is left empty, so that it is not mistaken for
    // an exit with 0.
    if (process.valid() && process.exitCode(code))
        record.status.processExitCode = code;
    else
        record.status.processExitCode.reset();
    // Has to come before processId is cleared below, since the id is the key of the kept handle.
    forgetProcess(record.status.processId);
    record.status.currentState = SCM::kStopped;
    record.status.win32ExitCode = Win32Error::kProcessAborted;
    record.status.serviceSpecificExitCode = 0;
    record.status.checkPoint = 0;
    record.status.waitHint = 0;
    record.status.controlsAccepted = 0;
    record.status.processId = 0;
    record.controlPort = 0;
    record.token.clear();
    // A service deleted while it ran is kept until its process is gone. It is removed here, and
    // its failure actions do not run.
    if (record.deletePending) {
        ServiceRecords::remove(tx, record.name);
        return false;
    }
    long long now = nowSeconds();
    // 0xFFFFFFFF means that the count is never reset. With a period of 60, a failure 70 seconds
    // after the last one counts as the first again, while one after exactly 60 seconds still adds
    // to the count.
    if (record.failure.resetPeriodSeconds != 0xFFFFFFFFu &&
        now - record.lastFailure > static_cast<long long>(record.failure.resetPeriodSeconds))
        record.failureCount = 0;
    ++record.failureCount;
    record.lastFailure = now;
    ServiceRecords::save(tx, record);
    const auto& actions = record.failure.actions;
    if (actions.empty())
        return false;
    // The last action repeats once the list is used up: with two actions, failures 1, 2 and 3 pick
    // indexes 0, 1 and 1.
    size_t index = std::min<size_t>(record.failureCount, actions.size()) - 1;
    if (delayMs)
        *delayMs = actions[index].second;
    return actions[index].first == SCM::FailureAction::Restart;
}

// Declared ahead because current restarts services through launch, while launchWith, which launch
// calls, uses current.
uint32_t launch(const std::string& name);

// The manager's own process (services.exe) waits for each service process it
// started, so that a death is seen, and its failure actions run, when it
// happens rather than at the next query.
void watchProcess(const std::string& name, uint32_t pid)
{
    ProcessLauncher::Options options;
    options.workingDirectory = SimInstall::kSystemFolder;
    options.detached = true;
    ProcessLauncher::Started started;
    // The start time goes along with the process id so that watchService can tell this process
    // from a later one that was given the same id.
    const std::string command = std::string(SCM::kManagerImage) + " " + SCM::kWatchWord + " " + std::to_string(pid) +
        " " + ProcessLauncher::startTime(pid);
    options.environment = {{ServiceRecords::kWatchedEnv, name}};
    // A missing watcher does not fail the start, as the service process is already running;
    // current still notices its end.
    if (uint32_t error = ProcessLauncher::start(command, options, started))
        std::cerr << "service " << name << ": its process is not watched (" << error
                  << "): its failure actions run at the next query\n";
}

// Loads a service, noticing a process that ended (and restarting it when its
// failure actions say so).
std::optional<Record> current(std::string_view name, bool allowRestart = true)
{
    std::optional<Record> record;
    HostState::of(ServiceRecords::kTables).read([&](HostState::Tx& tx) { record = ServiceRecords::load(tx, name); });
    // Queries come often; only an ended process is worth a write, so that
    // pollers do not keep the service's own status reports waiting.
    if (!record || record->status.currentState == SCM::kStopped || record->status.processId == 0)
        return record;
    Process process = processOf(record->status.processId);
    if (process.valid() && process.wait(0) != Process::kWaitObject0)
        return record;
    bool restart = false;
    HostState::of(ServiceRecords::kTables).transaction([&](HostState::Tx& tx) {
        // Loaded again because the record may have changed since the read above.
        // noticeEndedProcess repeats its checks inside the transaction, so of several callers that
        // see the same end only one counts the failure.
        record = ServiceRecords::load(tx, name);
        if (record)
            restart = noticeEndedProcess(tx, *record);
    });
    // Runs after the transaction, since launchWith opens its own and then waits for the service.
    // The action's delay is not waited here; only watchService does that. After a restart the
    // record is read again to return the new run.
    if (restart && allowRestart && launch(record->name) == Win32Error::kSuccess) {
        HostState::of(ServiceRecords::kTables).read([&](HostState::Tx& tx) { record = ServiceRecords::load(tx, name); });
    }
    return record;
}

// Takes back the start-pending state that launchWith wrote, so that the service can be started
// again. A different token means that another run owns the record by now, and it is left alone.
void markStartFailed(const std::string& name, const std::string& token)
{
    HostState::of(ServiceRecords::kTables).transaction([&](HostState::Tx& tx) {
        auto record = ServiceRecords::load(tx, name);
        if (!record || record->token != token)
            return;
        record->status = SCM::Status{};
        record->status.serviceType = record->config.serviceType;
        record->controlPort = 0;
        record->token.clear();
        ServiceRecords::save(tx, *record);
    });
}

// Each argument is closed by a line feed, also the last, so empty ones survive: "a" and "" become
// "a", line feed, line feed.
std::string joinArgs(const std::vector<std::string>& args)
{
    std::string out;
    for (const auto& arg : args)
        out += arg + "\n";
    return out;
}

// Starts the program of a stopped service and waits for its dispatcher.
uint32_t launchWith(const std::string& name, const std::vector<std::string>& args)
{
    std::string token = newToken();
    std::optional<Record> record;
    uint32_t refusal = Win32Error::kSuccess;
    // The checks and the move to start-pending share one transaction, so of two callers starting
    // the same service one gets through and the other is told that it is already running. The
    // order decides the answer: a disabled service marked for deletion reports the deletion.
    HostState::of(ServiceRecords::kTables).transaction([&](HostState::Tx& tx) {
        record = ServiceRecords::load(tx, name);
        if (!record) {
            refusal = Win32Error::kServiceDoesNotExist;
            return;
        }
        if (record->deletePending) {
            refusal = Win32Error::kServiceMarkedForDelete;
            return;
        }
        if (record->config.startType == SCM::kDisabled) {
            refusal = Win32Error::kServiceDisabled;
            return;
        }
        if (record->status.currentState != SCM::kStopped) {
            refusal = Win32Error::kServiceAlreadyRunning;
            return;
        }
        record->status = SCM::Status{};
        record->status.serviceType = record->config.serviceType;
        record->status.currentState = SCM::kStartPending;
        record->status.waitHint = 2000;
        // Zero until the service has connected; the wait loop below takes any other value as the
        // sign that it is up.
        record->controlPort = 0;
        record->token = token;
        ServiceRecords::save(tx, *record);
    });
    if (refusal != Win32Error::kSuccess)
        return refusal;

    ProcessLauncher::Options options;
    options.workingDirectory = SimInstall::kSystemFolder;
    options.detached = true;
    // The new process learns through its environment which service it is, the token of this run,
    // its start arguments and the account it runs as.
    options.environment = {{ServiceRecords::kServiceEnv, record->name},
                           {ServiceRecords::kTokenEnv, token},
                           {ServiceRecords::kArgsEnv, joinArgs(args)},
                           {ServiceSecurity::kAccountEnv, record->config.serviceStartName}};
    ProcessLauncher::Started started;
    // A root with a gateway keeps its machine's network in a namespace of
    // its own, and its services run there.
    uint32_t error = Win32Error::kPathNotFound;
    std::string problem;
    // When the lambda does not run, error keeps the value it was given above, so a namespace that
    // cannot be entered also ends in the failure branch.
    if (!MachineNamespace::run([&] { error = ProcessLauncher::start(record->config.binaryPathName, options, started); },
                               &problem))
        std::cerr << "service " << record->name << " not started: " << problem << "\n";
    if (error != Win32Error::kSuccess) {
        markStartFailed(record->name, token);
        return error;
    }
    uint32_t pid = started.process.id();
    {
        // Stored before the id is written to the record, so that a thread of this process that
        // finds the id there also finds the handle with its exit code.
        std::lock_guard lock(g_processesMutex);
        g_processes[pid] = started.process;
    }
    HostState::of(ServiceRecords::kTables).transaction([&](HostState::Tx& tx) {
        auto loaded = ServiceRecords::load(tx, name);
        // The id is filled in only while the record still belongs to this run and has none; a
        // record already taken over by another run must not get this process's id.
        if (loaded && loaded->token == token && loaded->status.processId == 0) {
            loaded->status.processId = pid;
            ServiceRecords::save(tx, *loaded);
        }
    });
    watchProcess(record->name, pid);

    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(SCM::startTimeoutMs());
    while (std::chrono::steady_clock::now() < deadline) {
        std::optional<Record> now;
        HostState::of(ServiceRecords::kTables).read([&](HostState::Tx& tx) { now = ServiceRecords::load(tx, name); });
        // Connected, or already through its run and stopped again.
        if (!now || now->token != token || now->controlPort != 0)
            return Win32Error::kSuccess;
        // The wait of 10 ms also sets the pace at which the record is read again.
        if (started.process.wait(10) == Process::kWaitObject0) {
            // Records the end and counts the failure. Restarts are switched off here because a
            // restart would call launchWith again from within this one, and a program that dies at
            // once would nest without end.
            current(name, false);
            return Win32Error::kServiceRequestTimeout;
        }
    }
    // The process is ended and waited for before the record returns to stopped, so that a new
    // start cannot overlap with the old program.
    started.process.terminate(Win32Error::kServiceRequestTimeout);
    started.process.wait(-1);
    markStartFailed(record->name, token);
    return Win32Error::kServiceRequestTimeout;
}

// Used for restarts by failure actions, which pass no start arguments.
uint32_t launch(const std::string& name)
{
    return launchWith(name, {});
}

// Gives 0 for a control that callers may not send, which controlService answers as an invalid
// parameter. Control 200 needs the user-defined right, while 127 and 300 give 0.
uint32_t requiredRight(uint32_t control)
{
    switch (control) {
    case SCM::kControlStop:
        return ServiceSecurity::kStop;
    case SCM::kControlPause:
    case SCM::kControlContinue:
        return ServiceSecurity::kPauseContinue;
    case SCM::kControlInterrogate:
        return ServiceSecurity::kInterrogate;
    default:
        return control >= 128 && control <= 255 ? ServiceSecurity::kUserDefinedControl : 0;
    }
}

// One control over the service's channel; the handler's result, or nothing
// when the channel failed.
std::optional<uint32_t> sendControl(uint16_t port, const std::string& token, uint32_t control)
{
    // Control 128, for instance, is sent as the token, 128 and 0 with spaces between them. The
    // time-out leaves a handler up to 30 seconds to answer.
    auto answer = ServiceChannel::request(port, token + " " + std::to_string(control) + " 0", std::chrono::seconds(30));
    // std::stoul throws on text without a number and ignores trailing letters, so anything but
    // plain digits is treated as a failed channel first.
    if (!answer || answer->empty() || answer->find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return static_cast<uint32_t>(std::stoul(*answer));
}

// The descriptor's list of one kind ("D:..." or "S:..."), empty when absent.
std::string section(const std::string& sddl, char kind)
{
    // Depth keeps letters inside an entry's parentheses from being taken for a new part. For kind
    // 'D', "D:(A;;GA;;;SY)S:(AU;FA;GA;;;WD)" gives "D:(A;;GA;;;SY)": the start is set at the D,
    // and the S at depth 0 ends the part.
    int depth = 0;
    size_t start = std::string::npos;
    for (size_t i = 0; i < sddl.size(); ++i) {
        char c = sddl[i];
        if (c == '(')
            ++depth;
        else if (c == ')')
            --depth;
        else if (depth == 0 && i + 1 < sddl.size() && sddl[i + 1] == ':' && std::isupper(static_cast<unsigned char>(c))) {
            if (start != std::string::npos)
                return sddl.substr(start, i - start);
            if (c == kind)
                start = i;
        }
    }
    // The wanted part was the last one and runs to the end of the text.
    return start == std::string::npos ? std::string() : sddl.substr(start);
}

// Runs fn on the named service's record in one transaction; 1060 when missing.
template <typename Fn>
uint32_t withNamedRecord(std::string_view name, Fn fn)
{
    // fn gets a loaded copy of the record and must call ServiceRecords::save itself, or its
    // changes are lost. Being in one transaction, what it read cannot change before it writes.
    uint32_t result = Win32Error::kSuccess;
    HostState::of(ServiceRecords::kTables).transaction([&](HostState::Tx& tx) {
        auto record = ServiceRecords::load(tx, name);
        result = record ? fn(tx, *record) : Win32Error::kServiceDoesNotExist;
    });
    return result;
}

// The same for an open service, checking the right the handle was opened with.
template <typename Fn>
uint32_t withRecord(const SCM::Handle& service, uint32_t right, Fn fn)
{
    if (!service)
        return Win32Error::kInvalidHandle;
    // All bits of right have to be in the handle. They were granted by openService or
    // createService and are not compared with the descriptor again, so a later setSecurity does
    // not affect handles that are already open.
    if ((service.access & right) != right)
        return Win32Error::kAccessDenied;
    return withNamedRecord(service.name, [&](HostState::Tx& tx, Record& record) {
        return record.deletePending ? Win32Error::kServiceMarkedForDelete : fn(tx, record);
    });
}

} // namespace

// The work of the watcher process that watchProcess starts: it blocks until the service process
// ends, records the end and carries out a restart after its delay.
uint32_t ServiceControlManager::watchService(std::string_view name, uint32_t pid, std::string_view start)
{
    Process process = Process::open(pid);
    // With a different start time the id belongs to another process and the watched one is already
    // gone, so there is nothing to wait for.
    if (process.valid() && ProcessLauncher::startTime(pid) == start)
        process.wait(-1);
    // A removed root is a machine that is gone: nothing of it is restarted.
    if (!std::filesystem::exists(HostState::instance().file()))
        return Win32Error::kSuccess;
    bool restart = false;
    uint32_t delayMs = 0;
    std::optional<Record> record;
    HostState::of(ServiceRecords::kTables).transaction([&](HostState::Tx& tx) {
        record = ServiceRecords::load(tx, name);
        // A later start already has its own watcher.
        if (record && record->status.processId == pid)
            restart = noticeEndedProcess(tx, *record, &delayMs);
    });
    if (!restart)
        return Win32Error::kSuccess;
    // Slept outside the transaction so that other programs can go on using the records. If someone
    // starts the service meanwhile, launch answers that it is already running and changes nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    // Checked again because the root may have been removed during the delay.
    if (!std::filesystem::exists(HostState::instance().file()))
        return Win32Error::kSuccess;
    return launch(record->name);
}

// An unset or empty variable gives 30 seconds. Text that does not begin with a number reads as 0,
// and launchWith then gives up at once.
uint32_t ServiceControlManager::startTimeoutMs()
{
    const char* text = std::getenv("KYV_SCM_START_TIMEOUT_MS");
    return text && *text ? static_cast<uint32_t>(std::strtoul(text, nullptr, 10)) : 30000;
}

uint32_t ServiceControlManager::openManager(uint32_t desiredAccess)
{
    // Connecting and enumerating are open to every account; any further bit needs an
    // administrator.
    if ((desiredAccess & ~kManagerConnect & ~kManagerEnumerate) != 0 &&
        !ServiceSecurity::isAdministrator(ServiceSecurity::callerAccount()))
        return Win32Error::kAccessDenied;
    return Win32Error::kSuccess;
}

uint32_t ServiceControlManager::openService(std::string_view name, uint32_t desiredAccess, Handle& out)
{
    // Cleared first, so that a refused call leaves a closed handle behind and not an earlier
    // service's.
    out = Handle{};
    if (name.empty())
        return Win32Error::kInvalidName;
    return withNamedRecord(name, [&](HostState::Tx& tx, Record& record) {
        if (!accessAllowed(tx, record, desiredAccess))
            return Win32Error::kAccessDenied;
        // The handle takes the name as stored in the record, not as the caller spelled it.
        out.name = record.name;
        out.access = desiredAccess;
        return Win32Error::kSuccess;
    });
}

uint32_t ServiceControlManager::createService(std::string_view name, const Config& config, uint32_t desiredAccess,
                                              Handle& out)
{
    out = Handle{};
    // Name and parameters are checked before the caller's account, so a bad name is reported as
    // such even to a caller without administrator rights.
    if (name.empty() || name.size() > 256 || name.find_first_of("/\\") != std::string_view::npos)
        return Win32Error::kInvalidName;
    if (config.binaryPathName.empty() || config.startType > kDisabled ||
        (config.serviceType != kOwnProcess && config.serviceType != kShareProcess))
        return Win32Error::kInvalidParameter;
    if (!ServiceSecurity::isAdministrator(ServiceSecurity::callerAccount()))
        return Win32Error::kAccessDenied;
    uint32_t result = Win32Error::kSuccess;
    HostState::of(ServiceRecords::kTables).transaction([&](HostState::Tx& tx) {
        // An empty display name falls back to the service name before the comparison. A new
        // service "B" without one is therefore refused when another service already shows itself
        // as "B".
        std::string display = config.displayName.empty() ? std::string(name) : config.displayName;
        for (const auto& other : ServiceRecords::names(tx)) {
            auto existing = ServiceRecords::load(tx, other);
            if (ServiceRecords::key(other) == ServiceRecords::key(name) ||
                ServiceRecords::key(existing->config.displayName) == ServiceRecords::key(display)) {
                result = Win32Error::kServiceExists;
                return;
            }
        }
        Record record;
        record.name = std::string(name);
        record.config = config;
        record.config.displayName = display;
        if (record.config.serviceStartName.empty())
            record.config.serviceStartName = "LocalSystem";
        record.sddl = ServiceSecurity::kDefaultDescriptor;
        record.status.serviceType = config.serviceType;
        ServiceRecords::insert(tx, record);
        out.name = record.name;
        // The creator gets the access it asked for without a check against the new descriptor; the
        // administrator test above stands in for it.
        out.access = desiredAccess;
    });
    return result;
}

uint32_t ServiceControlManager::deleteService(const Handle& service)
{
    return withRecord(service, ServiceSecurity::kDelete, [](HostState::Tx& tx, Record& record) {
        // A service that is not stopped is only marked. Calls through withRecord and new starts
        // are refused from then on, and noticeEndedProcess removes the record when it finds the
        // process ended.
        if (record.status.currentState == kStopped) {
            ServiceRecords::remove(tx, record.name);
        } else {
            record.deletePending = true;
            ServiceRecords::save(tx, record);
        }
        return Win32Error::kSuccess;
    });
}

uint32_t ServiceControlManager::startService(const Handle& service, const std::vector<std::string>& args)
{
    if (!service)
        return Win32Error::kInvalidHandle;
    if ((service.access & ServiceSecurity::kStart) == 0)
        return Win32Error::kAccessDenied;
    // Called for its effect as well: a process that died unnoticed is recorded as stopped first,
    // as launchWith would otherwise refuse the start. If a failure action restarts the service
    // here, launchWith answers that it is already running.
    if (!current(service.name))
        return Win32Error::kServiceDoesNotExist;
    return launchWith(service.name, args);
}

uint32_t ServiceControlManager::controlService(const Handle& service, uint32_t control, Status& status)
{
    if (!service)
        return Win32Error::kInvalidHandle;
    uint32_t right = requiredRight(control);
    if (right == 0)
        return Win32Error::kInvalidParameter;
    if ((service.access & right) == 0)
        return Win32Error::kAccessDenied;
    auto record = current(service.name);
    if (!record)
        return Win32Error::kServiceDoesNotExist;
    // Filled in before the state checks, so the caller also gets the current status along with a
    // refusal that follows from it.
    status = record->status;
    const auto& s = record->status;
    if (s.currentState == kStopped)
        return Win32Error::kServiceNotActive;
    // During a pending start or stop, or before the dispatcher has given its port, there is nobody
    // to take the control.
    if (s.currentState == kStartPending || s.currentState == kStopPending || record->controlPort == 0)
        return Win32Error::kServiceCannotAcceptControl;
    // Interrogate and the user-defined controls need no accept bit. Stop, pause and continue pass
    // only if the service has said that it accepts them. Values above 255 were already turned away
    // by requiredRight.
    bool accepted = control == kControlInterrogate || control >= 128 ||
                    (control == kControlStop && (s.controlsAccepted & kAcceptStop)) ||
                    ((control == kControlPause || control == kControlContinue) &&
                     (s.controlsAccepted & kAcceptPauseContinue));
    if (!accepted)
        return Win32Error::kInvalidServiceControl;
    // Sent with no transaction open, so that the handler can write its status reports while this
    // call waits for the answer.
    auto result = sendControl(record->controlPort, record->token, control);
    auto after = current(service.name);
    if (after)
        status = after->status;
    // No answer from a service that is now stopped means that it ended during the exchange, which
    // is reported as not active rather than as a time-out.
    if (!result)
        return after && after->status.currentState == kStopped ? Win32Error::kServiceNotActive : Win32Error::kServiceRequestTimeout;
    return *result;
}

uint32_t ServiceControlManager::queryStatus(const Handle& service, Status& out)
{
    if (!service)
        return Win32Error::kInvalidHandle;
    if ((service.access & ServiceSecurity::kQueryStatus) == 0)
        return Win32Error::kAccessDenied;
    // A query is not purely a read: current may record an ended process and restart the service
    // before the status is returned. Unlike calls through withRecord, it also answers for a
    // service marked for deletion.
    auto record = current(service.name);
    if (!record)
        return Win32Error::kServiceDoesNotExist;
    out = record->status;
    return Win32Error::kSuccess;
}

uint32_t ServiceControlManager::queryConfig(const Handle& service, size_t bufferSize, Config& out, size_t& needed)
{
    return withRecord(service, ServiceSecurity::kQueryConfig, [&](HostState::Tx&, Record& record) {
        const auto& c = record.config;
        // Each string counts with its NUL, and one more NUL closes the dependency list. A path of
        // 10 characters, no group, "LocalSystem" and a display name of 4 need 11 + 1 + 12 + 5 + 1
        // = 30 bytes beyond kConfigRecordSize; a dependency "Tcpip" adds 6.
        needed = kConfigRecordSize + c.binaryPathName.size() + 1 + c.loadOrderGroup.size() + 1 +
                 c.serviceStartName.size() + 1 + c.displayName.size() + 1 + 1;
        for (const auto& dependency : c.dependencies)
            needed += dependency.size() + 1;
        // needed is set in either case while out stays untouched here, so a caller can ask with
        // size 0 first and then call again with enough room.
        if (bufferSize < needed)
            return Win32Error::kInsufficientBuffer;
        out = c;
        return Win32Error::kSuccess;
    });
}

uint32_t ServiceControlManager::changeConfig(const Handle& service, const ConfigChange& change)
{
    // kNoChange is let through before the range tests, since it stands for a field to leave alone
    // and is not a valid setting itself.
    if ((change.startType != kNoChange && change.startType > kDisabled) ||
        (change.serviceType != kNoChange && change.serviceType != kOwnProcess && change.serviceType != kShareProcess) ||
        (change.binaryPathName && change.binaryPathName->empty()))
        return Win32Error::kInvalidParameter;
    // Passed before the transaction, because a held change may wait for long. A handle without the
    // right skips it, so a refused call does not use up the countdown. withRecord loads the record
    // after the wait and so sees a service that was deleted meanwhile.
    if (service && (service.access & ServiceSecurity::kChangeConfig) == ServiceSecurity::kChangeConfig)
        ServiceConfigHold::pass(service.name, change.binaryPathName ? &*change.binaryPathName : nullptr);
    return withRecord(service, ServiceSecurity::kChangeConfig, [&](HostState::Tx& tx, Record& record) {
        auto& c = record.config;
        if (change.serviceType != kNoChange)
            c.serviceType = change.serviceType;
        if (change.startType != kNoChange)
            c.startType = change.startType;
        if (change.errorControl != kNoChange)
            c.errorControl = change.errorControl;
        if (change.binaryPathName)
            c.binaryPathName = *change.binaryPathName;
        // An empty display name or account leaves the stored one in place, whereas an empty path
        // was refused above.
        if (change.displayName && !change.displayName->empty())
            c.displayName = *change.displayName;
        if (change.serviceStartName && !change.serviceStartName->empty())
            c.serviceStartName = *change.serviceStartName;
        ServiceRecords::save(tx, record);
        return Win32Error::kSuccess;
    });
}

uint32_t ServiceControlManager::setDescription(const Handle& service, std::string_view description)
{
    return withRecord(service, ServiceSecurity::kChangeConfig, [&](HostState::Tx& tx, Record& record) {
        // Replaces the whole text; an empty description clears it.
        record.description = std::string(description);
        ServiceRecords::save(tx, record);
        return Win32Error::kSuccess;
    });
}

uint32_t ServiceControlManager::queryDescription(const Handle& service, std::string& out)
{
    return withRecord(service, ServiceSecurity::kQueryConfig, [&](HostState::Tx&, Record& record) {
        out = record.description;
        return Win32Error::kSuccess;
    });
}

uint32_t ServiceControlManager::setFailureActions(const Handle& service, const FailureActions& actions)
{
    return withRecord(service, ServiceSecurity::kChangeConfig, [&](HostState::Tx& tx, Record& record) {
        // The list is replaced but the failure count is kept. With two failures already counted
        // and the reset period not over, the next one picks the third action of a new list.
        record.failure = actions;
        ServiceRecords::save(tx, record);
        return Win32Error::kSuccess;
    });
}

uint32_t ServiceControlManager::queryFailureActions(const Handle& service, FailureActions& out)
{
    return withRecord(service, ServiceSecurity::kQueryConfig, [&](HostState::Tx&, Record& record) {
        out = record.failure;
        return Win32Error::kSuccess;
    });
}

uint32_t ServiceControlManager::setSecurity(std::string_view name, std::string_view sddl)
{
    std::string text(sddl);
    // Parsed before the service is looked up, so a malformed descriptor is reported even when the
    // name does not exist.
    auto parsed = ServiceSecurity::parse(text);
    if (!parsed)
        return Win32Error::kInvalidSecurityDescriptor;
    return withNamedRecord(name, [&](HostState::Tx& tx, Record& record) {
        // The audit list needs the security privilege, which only
        // administrators and LocalSystem hold.
        bool allowed = accessAllowed(tx, record, ServiceSecurity::kWriteDac) &&
                       (!parsed->hasSacl || ServiceSecurity::isAdministrator(ServiceSecurity::callerAccount()));
        if (!allowed)
            return Win32Error::kAccessDenied;
        std::string old = record.sddl.empty() ? ServiceSecurity::kDefaultDescriptor : record.sddl;
        // A list missing from the new text is taken over from the old descriptor. Setting only
        // "D:(A;;GA;;;SY)" replaces the access list and keeps the audit list.
        record.sddl = (parsed->hasDacl ? section(text, 'D') : section(old, 'D')) +
                      (parsed->hasSacl ? section(text, 'S') : section(old, 'S'));
        ServiceRecords::save(tx, record);
        return Win32Error::kSuccess;
    });
}

uint32_t ServiceControlManager::querySecurity(const Handle& service, std::string& sddl)
{
    return withRecord(service, ServiceSecurity::kReadControl, [&](HostState::Tx&, Record& record) {
        sddl = record.sddl;
        return Win32Error::kSuccess;
    });
}

std::vector<std::string> ServiceControlManager::listServices()
{
    std::vector<std::string> out;
    HostState::of(ServiceRecords::kTables).read([&](HostState::Tx& tx) { out = ServiceRecords::names(tx); });
    return out;
}

std::vector<std::string> ServiceControlManager::auditTrail()
{
    std::vector<std::string> out;
    HostState::of(ServiceRecords::kTables).read([&](HostState::Tx& tx) {
        // Ordering by id gives the entries as they were added. Each line holds account, service
        // and the requested rights as a decimal number, separated by spaces.
        for (const auto& row : tx.query("SELECT account, service, rights FROM service_audit ORDER BY id"))
            out.push_back(row[0].value_or("") + " " + row[1].value_or("") + " " + row[2].value_or(""));
    });
    return out;
}

} // namespace kyv::platform
