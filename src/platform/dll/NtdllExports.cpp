/*
 * Answers RtlGetVersion from the simulated host's version and exports it by name; failures are
 * returned as NTSTATUS values, not set as the last error.
 */
#include "platform/dll/NtdllExports.h"

#include "platform/system/OsVersionRecord.h"
#include "platform/system/SystemInfo.h"

#include <cstring>

namespace kyv::platform {
namespace {

using L = SystemLibraries;

constexpr uint32_t STATUS_INVALID_PARAMETER = 0xC000000Du;
constexpr uint32_t VER_PLATFORM_WIN32_NT = 2;

uint32_t RtlGetVersion(OSVERSIONINFOEXW* info)
{
    return L::unlessFaulted("RtlGetVersion", [&]() -> uint32_t {
        // The caller states through dwOSVersionInfoSize which record it passed, the full one or
        // the shorter one. Another size is refused before anything is written.
        if (!info || (info->dwOSVersionInfoSize != sizeof *info && info->dwOSVersionInfoSize != kOsVersionInfoSize))
            return STATUS_INVALID_PARAMETER;
        auto version = SystemInfo::version();
        if (!version)
            return STATUS_INVALID_PARAMETER;
        bool extended = info->dwOSVersionInfoSize == sizeof *info;
        // Clearing starts after the four-byte size field, which keeps the caller's value, and
        // stops at the stated size, so a short record is not written past its end.
        std::memset(reinterpret_cast<char*>(info) + sizeof(uint32_t), 0,
                    (extended ? sizeof *info : kOsVersionInfoSize) - sizeof(uint32_t));
        info->dwMajorVersion = version->major;
        info->dwMinorVersion = version->minor;
        info->dwBuildNumber = version->build;
        info->dwPlatformId = VER_PLATFORM_WIN32_NT;
        if (extended) {
            info->wServicePackMajor = static_cast<uint16_t>(version->servicePackMajor);
            info->wServicePackMinor = static_cast<uint16_t>(version->servicePackMinor);
            info->wProductType = static_cast<uint8_t>(version->productType);
        }
        return 0;
    });
}

} // namespace

std::vector<SystemLibraries::Export> NtdllExports::table()
{
    return {L::exportOf("RtlGetVersion", &RtlGetVersion)};
}

} // namespace kyv::platform
