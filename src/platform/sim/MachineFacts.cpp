#include "platform/sim/MachineFacts.h"

#include "platform/host/HostState.h"

#include <ctime>
#include <optional>
#include <unistd.h>

namespace kyv::platform {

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
    // GetSystemPowerStatus: the battery flag (128: no system battery, 255:
    // unknown) and whether the query answers at all.
    {"battery_flag", "128"},
    {"power_query", "1"},
};

// The unset computed facts: the Linux host's own name and boot clock, which
// keeps counting through suspend as the system tick count does.
std::string computedFact(std::string_view name)
{
    if (name == "uptime_ms")
        return std::to_string(MachineFacts::hostUptimeMs());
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

constexpr HostState::Tables kTables{"system_facts", kSchema};

} // namespace

std::vector<std::string> MachineFacts::names()
{
    std::vector<std::string> names;
    for (const auto& fact : kFacts)
        names.emplace_back(fact.name);
    return names;
}

std::string MachineFacts::get(std::string_view name)
{
    const Fact* known = findFact(name);
    if (!known)
        return {};
    std::optional<std::string> value;
    HostState::of(kTables).read([&](HostState::Tx& tx) {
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

bool MachineFacts::set(std::string_view name, std::string_view value)
{
    if (!findFact(name))
        return false;
    HostState::of(kTables).transaction([&](HostState::Tx& tx) {
        tx.exec("INSERT INTO system_facts(name, value) VALUES(?, ?) ON CONFLICT(name) DO UPDATE SET value = excluded.value",
                {std::string(name), std::string(value)});
    });
    return true;
}

uint64_t MachineFacts::hostUptimeMs()
{
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
}

} // namespace kyv::platform
