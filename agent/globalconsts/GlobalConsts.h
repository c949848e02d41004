#pragma once

// The agent's build constants and the names it shares with the other
// programs of the product.
namespace kyv::agent::globalconsts {

// The product key below HKEY_LOCAL_MACHINE, as the 32-bit view of the core
// family stores it.
inline constexpr const char* kProductKeyPath = "SOFTWARE\\WOW6432Node\\KYV\\KYV Connect";

// The developer switch that asks for a plain-text agent log; the same name in every program.
inline constexpr const char* kDecryptLogsValue = "3fa91c07d25e4b86a0f3c19e7d452b08c6e1f9a4";

inline constexpr const char* kProgramFolder = "C:\\Program Files\\KYV Connect";
inline constexpr const char* kDataFolder = "C:\\ProgramData\\KYV Connect";
inline constexpr const char* kLogFolder = "C:\\ProgramData\\KYV Connect\\log";
inline constexpr const char* kLogFile = "C:\\ProgramData\\KYV Connect\\log\\kyvagentv2.log";
inline constexpr int kLogBackups = 16;
inline constexpr int kLogMegaBytes = 8;
inline constexpr const char* kApiCacheDb = "C:\\ProgramData\\KYV Connect\\kyvagentv2.db";
inline constexpr const char* kRouteDb = "C:\\ProgramData\\KYV Connect\\kyvagentv2route.db";

// The service's own temporary folder, narrowed to it before each use.
inline constexpr const char* kTempFolder = "C:\\Windows\\Temp\\KYV Connect";

} // namespace kyv::agent::globalconsts
