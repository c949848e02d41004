#include "platform/system/SystemInfo.h"

#include "platform/host/HostState.h"
#include "platform/processes/ProcessLauncher.h"
#include "platform/sim/SimInstall.h"
#include "platform/host/WinPath.h"

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <unistd.h>

namespace kyv::platform {
namespace fs = std::filesystem;

namespace {

constexpr const char* kSchema = "CREATE TABLE IF NOT EXISTS system_facts(name TEXT PRIMARY KEY, value TEXT NOT NULL);";

struct Fact {
    const char* name;
    const char* defaultValue; // null: computed
};

constexpr Fact kFacts[] = {
    {"major", "10"},
    {"minor", "0"},
    {"build", "22631"},
    {"product_type", "1"},
    {"sp_major", "0"},
    {"sp_minor", "0"},
    {"version_query", "1"},
    {"machine_query", "1"},
    {"architecture", "x64"},
    {"host_name", nullptr},
    {"join_status", "2"},
    {"uptime_ms", nullptr},
    {"clock_offset", "0"},
    // How many times faster than real time the host clock runs (HostClock).
    {"clock_rate", "1"},
    // What the firmware of many assembled machines reports.
    {"bios_serial", "To Be Filled By O.E.M."},
};

// The unset computed facts: the Linux host's own name and boot clock, which
// keeps counting through suspend as the system tick count does.
std::string computedFact(std::string_view name)
{
    if (name == "uptime_ms") {
        timespec now{};
        ::clock_gettime(CLOCK_BOOTTIME, &now);
        return std::to_string(static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000);
    }
    char buffer[256] = {};
    return ::gethostname(buffer, sizeof buffer - 1) == 0 ? std::string(buffer) : std::string();
}

const Fact* findFact(std::string_view name)
{
    for (const auto& fact : kFacts) {
        if (name == fact.name)
            return &fact;
    }
    return nullptr;
}

HostState& state()
{
    HostState& host = HostState::instance();
    host.ensureSchema("system_facts", kSchema);
    return host;
}

uint32_t number(std::string_view name)
{
    try {
        return static_cast<uint32_t>(std::stoul(SystemInfo::fact(name)));
    } catch (const std::exception&) {
        return 0;
    }
}

} // namespace

std::vector<std::string> SystemInfo::factNames()
{
    std::vector<std::string> names;
    for (const auto& fact : kFacts)
        names.emplace_back(fact.name);
    return names;
}

std::string SystemInfo::fact(std::string_view name)
{
    const Fact* known = findFact(name);
    if (!known)
        return {};
    std::optional<std::string> value;
    state().read([&](HostState::Tx& tx) {
        auto rows = tx.query("SELECT value FROM system_facts WHERE name = ?", {std::string(name)});
        if (!rows.empty())
            value = rows[0][0];
    });
    if (value)
        return *value;
    if (known->defaultValue)
        return known->defaultValue;
    return computedFact(name);
}

bool SystemInfo::setFact(std::string_view name, std::string_view value)
{
    if (!findFact(name))
        return false;
    state().transaction([&](HostState::Tx& tx) {
        tx.exec("INSERT INTO system_facts(name, value) VALUES(?, ?) ON CONFLICT(name) DO UPDATE SET value = excluded.value",
                {std::string(name), std::string(value)});
    });
    return true;
}

std::optional<SystemInfo::Version> SystemInfo::version()
{
    if (fact("version_query") == "0")
        return std::nullopt;
    return Version{number("major"), number("minor"), number("build"),
                   number("product_type"), number("sp_major"), number("sp_minor")};
}

std::optional<uint32_t> SystemInfo::machineTypeAttributes(uint16_t machine)
{
    if (fact("machine_query") == "0")
        return std::nullopt;
    uint16_t native = fact("architecture") == "arm64" ? kMachineArm64 : kMachineAmd64;
    if (machine == native)
        return kUserEnabled | kKernelEnabled;
    // An ARM64 machine runs x64 programs in user mode; the reverse never.
    return machine == kMachineAmd64 ? kUserEnabled : 0u;
}

uint64_t SystemInfo::tickCount64()
{
    try {
        return std::stoull(fact("uptime_ms"));
    } catch (const std::exception&) {
        return std::stoull(computedFact("uptime_ms"));
    }
}

int64_t SystemInfo::unixTime()
{
    int64_t offset = 0;
    try {
        offset = std::stoll(fact("clock_offset"));
    } catch (const std::exception&) {
    }
    return static_cast<int64_t>(std::time(nullptr)) + offset;
}

std::string SystemInfo::hostName()
{
    return fact("host_name");
}

std::optional<uint32_t> SystemInfo::joinStatus()
{
    std::string status = fact("join_status");
    if (status.empty() || status.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return number("join_status");
}

namespace {

std::string windowsVariable(const char* name, const char* fallback)
{
    const char* value = std::getenv(name);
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
    fs::path target = fs::canonical(WinPath::toHost(windowsPath), ec);
    if (ec)
        return out;
    uint32_t self = static_cast<uint32_t>(::getpid());
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        uint32_t pid = static_cast<uint32_t>(std::stoul(name));
        if (pid == self)
            continue;
        std::error_code fdError;
        bool holds = false;
        for (fs::directory_iterator fd(it->path() / "fd", fdError), fdEnd; !fdError && fd != fdEnd && !holds;
             fd.increment(fdError)) {
            std::error_code linkError;
            holds = fs::read_symlink(fd->path(), linkError) == target;
        }
        if (!holds)
            continue;
        std::string start = ProcessLauncher::startTime(pid);
        std::string image = ProcessLauncher::image(pid, start);
        out.push_back(FileHolder{pid, start, image.substr(image.find_last_of('\\') + 1), 5, 0});
    }
    return out;
}

} // namespace kyv::platform
