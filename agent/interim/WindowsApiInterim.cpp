/*
 * Answers Windows version, machine-attribute and process questions from the simulated host.
 * Version and attribute queries turn an absent SystemInfo answer into an error built on code 127,
 * Win32's procedure-not-found code. GetProcessUser() first goes through GetProcessPid(), so a
 * missing process and an unreadable account give different error texts.
 */
#include "agent/interim/WindowsApiInterim.h"

#include "agent/sys/Win32Error.h"
#include "platform/processes/ProcessLauncher.h"
#include "platform/system/SystemInfo.h"

namespace kyv::agent::sys {

using platform::SystemInfo;

Error WindowsApiInterim::RtlGetVersion(OSVersionInfo& out)
{
    auto version = SystemInfo::version();
    // out is untouched on this path, so a default-built record keeps its zeros.
    if (!version) return Error::wrapText("RtlGetVersion: Error finding address in DLL", win32Error(127));
    out.MajorVersion = version->major;
    out.MinorVersion = version->minor;
    out.BuildNumber = version->build;
    out.ProductType = version->productType;
    return {};
}

Result<std::uint32_t> WindowsApiInterim::GetMachineTypeAttributes(std::uint16_t machine)
{
    auto attributes = SystemInfo::machineTypeAttributes(machine);
    if (!attributes) return {0, Error::wrapText("GetMachineTypeAttributes: Error finding address in DLL", win32Error(127))};
    return {*attributes, {}};
}

Result<std::int64_t> WindowsApiInterim::GetProcessPid(const std::string& imageName)
{
    for (const auto& entry : platform::ProcessLauncher::list()) {
        // Only the part after the last separator is compared, case included: C:\app\svc.exe has it
        // at index 6, leaving svc.exe.
        auto slash = entry.image.find_last_of("\\/");
        std::string file = slash == std::string::npos ? entry.image : entry.image.substr(slash + 1);
        if (file == imageName) return {static_cast<std::int64_t>(entry.pid), {}};
    }
    Error inner = Error::wrapText("findProcess: could not find process within snapshot", Error::make(imageName + " not running"));
    return {-1, Error::wrapText("GetProcessPid", inner)};
}

Result<std::string> WindowsApiInterim::GetProcessUser(const std::string& imageName)
{
    auto pid = GetProcessPid(imageName);
    if (pid.err) return {{}, Error::wrapText("GetProcessUser: error getting PID", pid.err)};
    // A running process still ends in an error, code 5 (access denied), with an empty name.
    return {{}, Error::wrapText("GetProcessUser: error opening process token", win32Error(5))};
}

} // namespace kyv::agent::sys
