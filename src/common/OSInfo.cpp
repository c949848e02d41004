/*
 * Describes the operating system, the machine and the processes holding a file, as text for logs
 * and requests. The version-based functions each query the system afresh through version() and
 * derive their answer from its numbers. A query without an answer leads to an empty text, a
 * default or an empty list, so callers get no error to handle.
 */
#include "common/OSInfo.h"

#include "common/KYVLogger.h"
#include "common/Utf16.h"
#include "platform/system/Com.h"
#include "platform/processes/ProcessLauncher.h"
#include "platform/system/SystemInfo.h"

namespace {
using kyv::platform::SystemInfo;

// A failed query gives a default-constructed Version, which spares the callers a test.
SystemInfo::Version version()
{
    return SystemInfo::version().value_or(SystemInfo::Version{});
}

constexpr size_t kMaxLockingProcesses = 10;

} // namespace

std::string getDesktopPath()
{
    return SystemInfo::desktopFolder();
}

std::string getTempPath()
{
    return SystemInfo::tempFolder();
}

std::string getLogPath()
{
    return KYVLogger::getLogFilePath();
}

std::string getOSBuildNumber()
{
    return std::to_string(version().build);
}

std::string getOSVersion()
{
    auto v = version();
    return std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.build);
}

std::string getOSEdition()
{
    // Product type 1 is a workstation; any other value counts as a server here.
    return version().productType == 1 ? "Workstation" : "Server";
}

// Starts with a space so that it can be appended directly: 1 and 0 give " SP 1", 2 and 1 give " SP
// 2.1".
std::string getServicePackSuffix()
{
    auto v = version();
    if (v.servicePackMajor == 0)
        return {};
    std::string suffix = " SP " + std::to_string(v.servicePackMajor);
    if (v.servicePackMinor != 0)
        suffix += "." + std::to_string(v.servicePackMinor);
    return suffix;
}

std::string getWindowsVersionName()
{
    auto v = version();
    // Windows 11 also reports major version 10, so the build number has to tell the two apart.
    if (v.major != 10)
        return {};
    std::string name;
    // Build 19045 gives "10" and 22631 gives "11". The server thresholds run from newest to
    // oldest, and the first one reached wins: 17763 is "Server 2019".
    if (v.productType == 1)
        name = v.build < 22000 ? "10" : "11";
    else if (v.productType == 2 || v.productType == 3)
        name = v.build >= 20348 ? "Server 2022" : v.build >= 17763 ? "Server 2019" : v.build >= 14393 ? "Server 2016" : "";
    // Without a known name the service pack is left out too, so callers never get a lone suffix.
    return name.empty() ? name : name + getServicePackSuffix();
}

std::string getOSName()
{
    return "Windows";
}

std::string getCpuArchitecture()
{
    auto v = version();
    // The machine type is queried from build 22000 on. "arm64" needs a successful answer with the
    // kernel bit set; everything else falls through to "x64".
    if (v.major > 9 && v.build > 21999) {
        auto attributes = SystemInfo::machineTypeAttributes(SystemInfo::kMachineArm64);
        if (attributes && (*attributes & SystemInfo::kKernelEnabled))
            return "arm64";
    }
    return "x64";
}

std::string getUserAgentPrefix()
{
    // The NT version is fixed text; only the architecture is looked up.
    return "Mozilla/5.0 (Windows NT 10.0; Win64; " + getCpuArchitecture() + ")";
}

std::string getComputerName()
{
    std::string name = SystemInfo::hostName();
    // A name of 1024 bytes or more is given up entirely, not shortened.
    return name.size() < 1024 ? name : std::string();
}

// COM is initialized per thread, so the object has to be destroyed on the thread that created it.
ComInitializer::ComInitializer()
    : m_result(kyv::platform::Com::initialize(kyv::platform::Com::Apartment::SingleThreaded))
{
}

ComInitializer::~ComInitializer()
{
    if (succeeded())
        kyv::platform::Com::uninitialize();
}

bool ComInitializer::succeeded() const
{
    return m_result == kyv::platform::Com::S_OK_CODE;
}

std::string comErrorDescription(int32_t)
{
    return {};
}

std::string LockingProcess::toString() const
{
    std::string line = "AppType: " + AppType + ", AppName: " + AppName;
    if (AppType == "Service")
        line += ", ShortName: " + ShortName;
    line += ", ProcessId: " + std::to_string(ProcessId) + ", SessionId: " + std::to_string(SessionId);
    if (!AppPath.empty())
        line += ", AppPath: " + AppPath;
    return line;
}

// The jump from 5 to 1000 is why this is a map and not an array.
const std::map<uint32_t, std::string>& appTypeNames()
{
    static const std::map<uint32_t, std::string> names{{0, "Unknown"},  {1, "Foreground"}, {2, "Background"},
                                                       {3, "Service"},  {4, "Explorer"},   {5, "Console"},
                                                       {1000, "Critical"}};
    return names;
}

// Best effort: a failed look-up returns the same empty list as a file nobody holds, so an empty
// result does not prove that the file is free.
std::vector<LockingProcess> findLockingProcesses(const std::u16string& path)
{
    std::vector<LockingProcess> out;
    std::vector<SystemInfo::FileHolder> holders;
    try {
        holders = SystemInfo::fileHolders(Utf16::toUtf8(path));
    } catch (const std::exception&) {
        return out;
    }
    // Ten holders are listed; with eleven the result is empty, not the first ten.
    if (holders.size() > kMaxLockingProcesses)
        return out;
    for (const auto& holder : holders) {
        LockingProcess process;
        process.AppName = holder.appName;
        auto type = appTypeNames().find(holder.appType);
        // "Invalid" marks a number missing from the table, as distinct from type 0, which is
        // "Unknown".
        process.AppType = type == appTypeNames().end() ? "Invalid" : type->second;
        process.ProcessId = holder.pid;
        process.SessionId = holder.sessionId;
        // Only the process the look-up saw: a reused id gets no path.
        process.AppPath = kyv::platform::ProcessLauncher::image(holder.pid, holder.start);
        out.push_back(std::move(process));
    }
    return out;
}
