#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kyv::platform {

// The Windows registry of the simulated host, kept in the host state so that
// every program of one root sees one registry. Keys are written as on Windows
// ("HKLM\SOFTWARE\KYV\KYV Connect"); names compare case-insensitively.
// Results are Win32 error codes.
class Registry {
public:
    enum class View { Native64, Wow32 };

    static constexpr uint32_t kSuccess = 0;
    static constexpr uint32_t kFileNotFound = 2;
    static constexpr uint32_t kAccessDenied = 5;
    static constexpr uint32_t kInvalidParameter = 87;
    static constexpr uint32_t kMoreData = 234;
    static constexpr uint32_t kNoMoreItems = 259;

    static constexpr uint32_t REG_NONE_TYPE = 0;
    static constexpr uint32_t REG_SZ_TYPE = 1;
    static constexpr uint32_t REG_EXPAND_SZ_TYPE = 2;
    static constexpr uint32_t REG_BINARY_TYPE = 3;
    static constexpr uint32_t REG_DWORD_TYPE = 4;
    static constexpr uint32_t REG_MULTI_SZ_TYPE = 7;

    struct Value {
        uint32_t type = REG_NONE_TYPE;
        std::string data;   // raw bytes as stored (narrow text here)
    };

    // The physical key a view reaches: in the 32-bit view "HKLM\SOFTWARE\X"
    // is "HKLM\SOFTWARE\WOW6432Node\X" (a path naming WOW6432Node already is
    // not doubled); the 64-bit view is literal. Hive names are canonical
    // ("HKEY_LOCAL_MACHINE" -> "HKLM").
    static std::string physicalKey(std::string_view key, View view);

    static bool keyExists(std::string_view key, View view);
    // Creates the key and any missing parents.
    static uint32_t createKey(std::string_view key, View view);
    // A key that still has subkeys is refused with 5, as RegDeleteKey does.
    static uint32_t deleteKey(std::string_view key, View view);

    static uint32_t getValue(std::string_view key, std::string_view name, View view, Value& out);
    // The key must exist (2 otherwise); writes never create keys.
    static uint32_t setValue(std::string_view key, std::string_view name, View view, const Value& value);
    static uint32_t deleteValue(std::string_view key, std::string_view name, View view);

    // Names in a stable order (creation order).
    static uint32_t listSubkeys(std::string_view key, View view, std::vector<std::string>& out);
    static uint32_t listValues(std::string_view key, View view, std::vector<std::string>& out);
};

} // namespace kyv::platform
