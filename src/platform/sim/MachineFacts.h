#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kyv::platform {

// Facts about the simulated Windows machine, kept in the host state so that
// a test or `kyvsim os set` decides what every program sees through
// SystemInfo (and the firmware serial, through the wmic stand-in). An unset
// fact has the value of a Windows 11 workstation (build 22631, x64) named as
// the Linux host is.
class MachineFacts {
public:
    // major, minor, build, product_type, sp_major, sp_minor, version_query,
    // machine_query, architecture (x64 | arm64), host_name, join_status
    // (empty: the query fails), uptime_ms (unset: the host's boot clock),
    // clock_offset, clock_rate, bios_serial (the firmware's serial number),
    // battery_flag (128: no system battery), power_query.
    static std::vector<std::string> names();
    // Empty for a name that is not a fact.
    static std::string get(std::string_view name);
    // False for a name that is not a fact.
    static bool set(std::string_view name, std::string_view value);

    // The Linux host's boot clock in milliseconds (the unset uptime_ms),
    // which keeps counting through suspend as the system tick count does.
    static uint64_t hostUptimeMs();
};

} // namespace kyv::platform
