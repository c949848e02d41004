#pragma once

#include <cstddef>
#include <cstdint>

namespace kyv::platform {

// OSVERSIONINFOEXW with the SDK's layout, as RtlGetVersion fills it.
struct OSVERSIONINFOEXW {
    uint32_t dwOSVersionInfoSize;
    uint32_t dwMajorVersion;
    uint32_t dwMinorVersion;
    uint32_t dwBuildNumber;
    uint32_t dwPlatformId;
    char16_t szCSDVersion[128];
    uint16_t wServicePackMajor;
    uint16_t wServicePackMinor;
    uint16_t wSuiteMask;
    uint8_t wProductType;
    uint8_t wReserved;
};

static_assert(sizeof(OSVERSIONINFOEXW) == 284 && offsetof(OSVERSIONINFOEXW, wServicePackMajor) == 276);

// The size of the record without its extended members (OSVERSIONINFOW).
constexpr uint32_t kOsVersionInfoSize = 276;

} // namespace kyv::platform
