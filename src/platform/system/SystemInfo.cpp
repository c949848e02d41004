/*
 * Answers queries about the machine from the simulator's facts, the program's environment and the
 * real /proc. Facts are texts that get parsed here, and a query switch of "0" makes its method
 * return nullopt before the remaining facts are read. Results are not kept, so each call asks
 * again.
 */
#include "platform/system/SystemInfo.h"

#include "platform/processes/ProcessLauncher.h"
#include "platform/sim/MachineFacts.h"
#include "platform/sim/SimInstall.h"
#include "platform/host/WinPath.h"

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <unistd.h>

namespace kyv::platform {
namespace fs = std::filesystem;

namespace {

// Text without a leading number, an empty one included, makes stoul throw and gives 0.
uint32_t number(std::string_view name)
{
    try {
        return static_cast<uint32_t>(std::stoul(MachineFacts::get(name)));
    } catch (const std::exception&) {
        return 0;
    }
}

} // namespace

std::optional<SystemInfo::Version> SystemInfo::version()
{
    if (MachineFacts::get("version_query") == "0")
        return std::nullopt;
    return Version{number("major"), number("minor"), number("build"),
                   number("product_type"), number("sp_major"), number("sp_minor")};
}

std::optional<uint32_t> SystemInfo::machineTypeAttributes(uint16_t machine)
{
    if (MachineFacts::get("machine_query") == "0")
        return std::nullopt;
    // Any architecture text other than "arm64" counts as AMD64.
    uint16_t native = MachineFacts::get("architecture") == "arm64" ? kMachineArm64 : kMachineAmd64;
    // On arm64, kMachineArm64 gives 3 and kMachineAmd64 gives 1. On AMD64, kMachineArm64 gives 0,
    // which is an answer, unlike the nullopt of a missing query.
    if (machine == native)
        return kUserEnabled | kKernelEnabled;
    // An ARM64 machine runs x64 programs in user mode; the reverse never.
    return machine == kMachineAmd64 ? kUserEnabled : 0u;
}

uint64_t SystemInfo::tickCount64()
{
    try {
        // A numeric uptime_ms fact wins; text that stoull rejects falls back to the host's uptime.
        return std::stoull(MachineFacts::get("uptime_ms"));
    } catch (const std::exception&) {
        return MachineFacts::hostUptimeMs();
    }
}

int64_t SystemInfo::unixTime()
{
    int64_t offset = 0;
    // When stoll throws, offset keeps its 0. An offset of "-3600" puts the clock back one hour.
    try {
        offset = std::stoll(MachineFacts::get("clock_offset"));
    } catch (const std::exception&) {
    }
    return static_cast<int64_t>(std::time(nullptr)) + offset;
}

std::optional<uint8_t> SystemInfo::batteryFlag()
{
    if (MachineFacts::get("power_query") == "0")
        return std::nullopt;
    return static_cast<uint8_t>(number("battery_flag") & 0xFF);
}

std::string SystemInfo::hostName()
{
    return MachineFacts::get("host_name");
}

std::optional<uint32_t> SystemInfo::joinStatus()
{
    std::string status = MachineFacts::get("join_status");
    // The digits are checked first because number would turn bad text into 0, which would pass for
    // a reported status.
    if (status.empty() || status.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return number("join_status");
}

namespace {

std::string windowsVariable(const char* name, const char* fallback)
{
    const char* value = std::getenv(name);
    // A value without a colon, such as /tmp, gives the fallback, so a Unix-style variable does not
    // end up in a Windows path.
    return value && WinPath::isAbsolute(value) && std::string_view(value).find(':') != std::string_view::npos
        ? std::string(value)
        : std::string(fallback);
}

} // namespace

std::string SystemInfo::desktopFolder()
{
    return windowsVariable("USERPROFILE", "C:\\Windows\\System32\\config\\systemprofile") + "\\Desktop";
}

std::string SystemInfo::tempFolder()
{
    return windowsVariable("TEMP", SimInstall::kTempFolder);
}

std::vector<SystemInfo::FileHolder> SystemInfo::fileHolders(std::string_view windowsPath)
{
    std::vector<FileHolder> out;
    std::error_code ec;
    // The fd links are compared with this path, so symlinks in it must be resolved first. A file
    // that does not exist fails here and has no holders.
    fs::path target = fs::canonical(WinPath::toHost(windowsPath), ec);
    if (ec)
        return out;
    uint32_t self = static_cast<uint32_t>(::getpid());
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        // Process folders have all-digit names; skipping the others also keeps names like "self"
        // away from stoul.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        uint32_t pid = static_cast<uint32_t>(std::stoul(name));
        if (pid == self)
            continue;
        // A separate error code, so that a process that has exited or whose fd folder cannot be
        // read does not end the outer loop, which stops on ec.
        std::error_code fdError;
        bool holds = false;
        for (fs::directory_iterator fd(it->path() / "fd", fdError), fdEnd; !fdError && fd != fdEnd && !holds;
             fd.increment(fdError)) {
            // A link that cannot be read yields an empty path, which does not equal the target.
            std::error_code linkError;
            holds = fs::read_symlink(fd->path(), linkError) == target;
        }
        if (!holds)
            continue;
        std::string start = ProcessLauncher::startTime(pid);
        std::string image = ProcessLauncher::image(pid, start);
        // Without a backslash find_last_of gives npos, and npos + 1 is 0, so the image is kept
        // whole.
        out.push_back(FileHolder{pid, start, image.substr(image.find_last_of('\\') + 1), 5, 0});
    }
    return out;
}

} // namespace kyv::platform
