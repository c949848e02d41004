#pragma once

// Interim: the Windows interface bindings that the agent's tunnel manager
// provides (version query, machine attributes, process look-ups) until that
// package lands; replaced by it then. Each answers from the simulated host.

#include <cstdint>
#include <string>

#include "agent/typedefs/Error.h"
#include "agent/typedefs/Result.h"

namespace kyv::agent::sys {

struct OSVersionInfo {
    std::uint32_t MajorVersion = 0;
    std::uint32_t MinorVersion = 0;
    std::uint32_t BuildNumber = 0;
    std::uint32_t ProductType = 0; // 1 workstation
};

class WindowsApiInterim {
public:
    static Error RtlGetVersion(OSVersionInfo& out);
    static Result<std::uint32_t> GetMachineTypeAttributes(std::uint16_t machine);
    // The first process whose image file name equals the name exactly; -1 and an error when none.
    static Result<std::int64_t> GetProcessPid(const std::string& imageName);
    // The account a process runs as; the simulated host does not record it.
    static Result<std::string> GetProcessUser(const std::string& imageName);
};

} // namespace kyv::agent::sys
