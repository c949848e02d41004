#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kyv::platform {

// Protected product settings: secrets the programs need (log key, protocol
// constants) kept out of the binaries. On a real install they live under
// HKLM\SOFTWARE\KYV\Protected (64-bit view), readable by SYSTEM and
// administrators only; the simulated install writes them with `kyvsim init`.
// Values are never logged.
class ProtectedSettings {
public:
    static constexpr const char* kKey = "HKLM\\SOFTWARE\\KYV\\Protected";

    // The value's text, or nothing when the key or value is missing.
    static std::optional<std::string> get(std::string_view name);

    // Written by the simulated install only.
    static bool set(std::string_view name, std::string_view value);
};

} // namespace kyv::platform
