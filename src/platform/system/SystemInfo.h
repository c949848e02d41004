#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kyv::platform {

// What the system tells a program about the machine it runs on: version,
// architecture, clocks, names, join state and file holders. The simulated
// machine's answers are the simulator's MachineFacts.
class SystemInfo {
public:
    // What the system's version query fills in.
    struct Version {
        uint32_t major = 0;
        uint32_t minor = 0;
        uint32_t build = 0;
        uint32_t productType = 0;   // 1 workstation, 2 domain controller, 3 server
        uint32_t servicePackMajor = 0;
        uint32_t servicePackMinor = 0;
    };
    // Empty when the machine lacks the version query ("version_query" = 0).
    static std::optional<Version> version();

    static constexpr uint16_t kMachineArm64 = 0xAA64;
    static constexpr uint16_t kMachineAmd64 = 0x8664;
    static constexpr uint32_t kUserEnabled = 1;
    static constexpr uint32_t kKernelEnabled = 2;
    // The attributes the machine reports for a machine type; empty when the
    // query does not exist on it ("machine_query" = 0).
    static std::optional<uint32_t> machineTypeAttributes(uint16_t machine);

    // Milliseconds since the machine started, as GetTickCount64 counts them.
    static uint64_t tickCount64();
    // The system clock in Unix seconds; "clock_offset" (seconds) moves it,
    // so that a test can let the machine's time pass.
    static int64_t unixTime();

    // GetSystemTimes: the idle, kernel and user times of all processors
    // since the machine started, in 100 ns units (kernel without idle);
    // empty when the system's counters cannot be read.
    struct ProcessorTimes {
        int64_t idle = 0;
        int64_t kernel = 0;
        int64_t user = 0;
    };
    static std::optional<ProcessorTimes> processorTimes();

    // The battery flag of the system power status (GetSystemPowerStatus:
    // 128 no system battery, 255 unknown); empty when the query fails
    // ("power_query" = 0).
    static std::optional<uint8_t> batteryFlag();

    // The physical DNS host name; empty when unknown.
    static std::string hostName();

    // The computer's join state as NetGetJoinInformation reports it
    // (1 unjoined, 2 workgroup, 3 domain); empty when that query fails.
    static std::optional<uint32_t> joinStatus();

    // The calling program's desktop and temporary folders (Windows texts),
    // from its USERPROFILE and TEMP, as a service account has them otherwise.
    static std::string desktopFolder();
    static std::string tempFolder();

    // A process that holds a file open, as the Restart Manager lists it.
    struct FileHolder {
        uint32_t pid = 0;
        std::string start;          // ProcessLauncher::startTime at the time of the look-up
        std::string appName;        // the image's file name
        uint32_t appType = 0;       // 5 console (what a Linux process is here)
        uint32_t sessionId = 0;
    };
    // Every other process that has the file (a Windows path) open.
    static std::vector<FileHolder> fileHolders(std::string_view windowsPath);
};

} // namespace kyv::platform
