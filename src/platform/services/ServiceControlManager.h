#pragma once

#include "platform/host/Win32Error.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kyv::platform {

// The service control manager of the simulated host. Services are records in
// the host state, so every process of one root sees the same services; a
// start runs the service's program, and controls travel to the running
// program's control handler (ServiceDispatcher) over a loopback channel that
// only the manager can use. Results are Win32 error codes, 0 for success.
class ServiceControlManager {
public:
    // Service types, start types, error control.
    static constexpr uint32_t kOwnProcess = 0x10;
    static constexpr uint32_t kShareProcess = 0x20;
    static constexpr uint32_t kBootStart = 0;
    static constexpr uint32_t kSystemStart = 1;
    static constexpr uint32_t kAutoStart = 2;
    static constexpr uint32_t kDemandStart = 3;
    static constexpr uint32_t kDisabled = 4;
    static constexpr uint32_t kNoChange = 0xFFFFFFFF;
    static constexpr uint32_t kErrorIgnore = 0;
    static constexpr uint32_t kErrorNormal = 1;

    // States.
    static constexpr uint32_t kStopped = 1;
    static constexpr uint32_t kStartPending = 2;
    static constexpr uint32_t kStopPending = 3;
    static constexpr uint32_t kRunning = 4;
    static constexpr uint32_t kContinuePending = 5;
    static constexpr uint32_t kPausePending = 6;
    static constexpr uint32_t kPaused = 7;

    // Controls and the controls a service accepts.
    static constexpr uint32_t kControlStop = 1;
    static constexpr uint32_t kControlPause = 2;
    static constexpr uint32_t kControlContinue = 3;
    static constexpr uint32_t kControlInterrogate = 4;
    static constexpr uint32_t kControlShutdown = 5;
    static constexpr uint32_t kAcceptStop = 0x1;
    static constexpr uint32_t kAcceptPauseContinue = 0x2;
    static constexpr uint32_t kAcceptShutdown = 0x4;

    // Manager access rights.
    static constexpr uint32_t kManagerConnect = 0x0001;
    static constexpr uint32_t kManagerCreateService = 0x0002;
    static constexpr uint32_t kManagerEnumerate = 0x0004;
    static constexpr uint32_t kManagerAllAccess = 0xF003F;

    // What QueryServiceConfig reports on a 64-bit host: the fixed record
    // before its strings.
    static constexpr size_t kConfigRecordSize = 56;

    struct Status {
        uint32_t serviceType = kOwnProcess;
        uint32_t currentState = kStopped;
        uint32_t controlsAccepted = 0;
        uint32_t win32ExitCode = 0;
        uint32_t serviceSpecificExitCode = 0;
        uint32_t checkPoint = 0;
        uint32_t waitHint = 0;
        uint32_t processId = 0;
        // Exit code of the service's last process when it ended without
        // reporting stopped (Win32 exit code then says 1067).
        std::optional<uint32_t> processExitCode;
    };

    struct Config {
        uint32_t serviceType = kOwnProcess;
        uint32_t startType = kDemandStart;
        uint32_t errorControl = kErrorNormal;
        std::string binaryPathName;     // verbatim, quotes included
        std::string loadOrderGroup;
        std::vector<std::string> dependencies;
        std::string serviceStartName = "LocalSystem";
        std::string displayName;
    };

    enum class FailureAction : uint32_t { None = 0, Restart = 1, Reboot = 2, RunCommand = 3 };
    struct FailureActions {
        uint32_t resetPeriodSeconds = 0;
        std::string rebootMessage;
        std::string command;
        std::vector<std::pair<FailureAction, uint32_t>> actions;   // action, delay in ms
    };

    // An open service, as SC_HANDLE: the name as stored and the rights granted.
    struct Handle {
        std::string name;
        uint32_t access = 0;
        explicit operator bool() const { return !name.empty(); }
    };

    // OpenSCManager: anyone may connect; creating services and full access
    // need an administrator (or LocalSystem).
    static uint32_t openManager(uint32_t desiredAccess);

    // Names compare case-insensitively. 1060 when missing, 5 when the
    // service's descriptor does not grant the caller the rights asked for.
    static uint32_t openService(std::string_view name, uint32_t desiredAccess, Handle& out);

    // 1073 when the name (or display name) is taken. The new service is
    // stopped and carries the default descriptor.
    static uint32_t createService(std::string_view name, const Config& config, uint32_t desiredAccess,
                                  Handle& out);
    // A running service is removed once it stops (1072 until then).
    static uint32_t deleteService(const Handle& service);

    // Runs the program of the service's command line, marked as started by the
    // manager, and returns once its dispatcher has connected (1053 when it
    // does not within the manager's time-out).
    static uint32_t startService(const Handle& service, const std::vector<std::string>& args = {});
    // Delivers a control to the running service's handler; `status` is the
    // service's status after the handler ran.
    static uint32_t controlService(const Handle& service, uint32_t control, Status& status);
    static uint32_t queryStatus(const Handle& service, Status& out);

    // QueryServiceConfig with a buffer of `bufferSize` bytes: 122 with
    // `needed` set when the record and its strings do not fit.
    static uint32_t queryConfig(const Handle& service, size_t bufferSize, Config& out, size_t& needed);
    // ChangeServiceConfig: kNoChange / nothing leaves a field as it is.
    struct ConfigChange {
        uint32_t serviceType = kNoChange;
        uint32_t startType = kNoChange;
        uint32_t errorControl = kNoChange;
        std::optional<std::string> binaryPathName;
        std::optional<std::string> displayName;
        std::optional<std::string> serviceStartName;
    };
    static uint32_t changeConfig(const Handle& service, const ConfigChange& change);

    static uint32_t setDescription(const Handle& service, std::string_view description);
    static uint32_t queryDescription(const Handle& service, std::string& out);
    static uint32_t setFailureActions(const Handle& service, const FailureActions& actions);
    static uint32_t queryFailureActions(const Handle& service, FailureActions& out);

    // SetNamedSecurityInfo on a service with the discretionary and audit
    // lists of the descriptor text: needs WRITE_DAC (and an administrator or
    // LocalSystem for the audit list). 1060 for a missing service, 1338 for
    // text that is not a descriptor.
    static uint32_t setSecurity(std::string_view name, std::string_view sddl);
    static uint32_t querySecurity(const Handle& service, std::string& sddl);

    // Every service name, in creation order (for kyvsim and sc).
    static std::vector<std::string> listServices();

    // Failed uses of rights recorded because a descriptor's audit list asks
    // for it: "account service rights" lines, oldest first.
    static std::vector<std::string> auditTrail();

    // The manager's own process, which waits for each started service's
    // process: "services.exe watch PID START" with the service's name in
    // ServiceRecords::kWatchedEnv.
    static constexpr const char* kManagerImage = "C:\\Windows\\System32\\services.exe";
    static constexpr const char* kWatchWord = "watch";
    // Waits for the process of that id and start time to end; when it ended
    // while the service still counted it as its own, runs the failure
    // action (a restart after its delay). The restart's result.
    static uint32_t watchService(std::string_view name, uint32_t pid, std::string_view start);

    // How long startService waits for the program's dispatcher (ms).
    static uint32_t startTimeoutMs();
};

} // namespace kyv::platform
