#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kyv::platform {

// The settings stores the desktop program opens as Qt settings on Windows
// (registry formats): the product key in machine scope (32-bit view, the key
// the core family's settings read), the program's own user-scope key and the
// older product's user-scope key. Values are strings, as the registry format
// stores QString values; a bool is written as "true" or "false".
class AppSettings {
public:
    enum class Scope { Machine,
                       User,
                       LegacyUser };

    static constexpr const char* kMachineKey = "HKLM\\SOFTWARE\\KYV\\KYV Connect";
    static constexpr const char* kUserKey = "HKCU\\Software\\KYV\\KYV Connect";
    static constexpr const char* kLegacyUserKey = "HKCU\\Software\\Velto\\Velto Sentrel";

    explicit AppSettings(Scope scope) : m_scope(scope) { }

    // The key as Windows names it ("HKCU\Software\KYV\KYV Connect").
    std::string key() const;

    bool contains(std::string_view name) const;
    // The value as text; none when missing or not readable as text.
    std::optional<std::string> value(std::string_view name) const;
    // Creates the key when needed, as QSettings does; false on a registry error.
    bool setValue(std::string_view name, std::string_view text) const;
    bool remove(std::string_view name) const;

private:
    Scope m_scope;
};

} // namespace kyv::platform
