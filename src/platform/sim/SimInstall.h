#pragma once

#include <filesystem>

namespace kyv::platform {

// The simulated installation of the product: the folders, registry keys and
// protected settings that the real installer would leave on a machine.
class SimInstall {
public:
    // Product locations as Windows texts.
    static constexpr const char* kProgramFolder = "C:\\Program Files\\KYV Connect";
    static constexpr const char* kDataFolder = "C:\\ProgramData\\KYV Connect";
    static constexpr const char* kLogFolder = "C:\\ProgramData\\KYV Connect\\log";
    // Where OpenVPN writes its own log.
    static constexpr const char* kOpenVpnLogFolder = "C:\\Program Files\\KYV Connect\\log";
    static constexpr const char* kSystemFolder = "C:\\Windows\\System32";
    static constexpr const char* kTempFolder = "C:\\Windows\\Temp";
    // The product key, as the 32-bit view stores it.
    static constexpr const char* kProductKey = "HKLM\\SOFTWARE\\WOW6432Node\\KYV\\KYV Connect";

    // Lays out the current root (idempotent: existing values are kept).
    static void init();
};

} // namespace kyv::platform
