#pragma once

#include "platform/host/Win32Error.h"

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
    enum class Root { LocalMachine, CurrentUser, Users, ClassesRoot };
    // KEY_READ, KEY_WRITE and KEY_ALL_ACCESS: a key opened for reading
    // refuses value writes and deletes with 5.
    enum class Access { Read, Write, All };

    static constexpr uint32_t REG_NONE_TYPE = 0;
    static constexpr uint32_t REG_SZ_TYPE = 1;
    static constexpr uint32_t REG_EXPAND_SZ_TYPE = 2;
    static constexpr uint32_t REG_BINARY_TYPE = 3;
    static constexpr uint32_t REG_DWORD_TYPE = 4;
    static constexpr uint32_t REG_MULTI_SZ_TYPE = 7;

    // Type filter of getValueData (one bit per value type, as RRF_RT_*).
    static constexpr uint32_t typeBit(uint32_t type) { return 1u << type; }
    static constexpr uint32_t kAnyType = 0xffffffffu;

    struct Value {
        uint32_t type = REG_NONE_TYPE;
        std::string data;   // raw bytes as stored (narrow text here)

        // REG_SZ / REG_EXPAND_SZ text, stored with or without its terminating NUL.
        static Value text(std::string_view text, uint32_t type = REG_SZ_TYPE, bool withNul = false);
        // Little-endian 32-bit number.
        static Value dword(uint32_t number);
        // Each string NUL-terminated, the list closed by one more NUL.
        static Value multiText(const std::vector<std::string>& strings);
    };

    // An open key (HKEY): the physical key it reached and the access it was
    // opened with. Closing only forgets it; a key deleted while open answers 2.
    class Key {
    public:
        bool isOpen() const { return m_open; }
        const std::string& path() const { return m_path; }
        Access access() const { return m_access; }
        void close() { m_open = false; }

    private:
        friend class Registry;
        std::string m_path;
        Access m_access = Access::Read;
        bool m_open = false;
    };

    // Operations that a simulated fault can make fail (the simulator's
    // RegistryFaults).
    enum class Operation { Open, QueryValue, ReadValue, QueryInfo, EnumKey };

    static std::string rootName(Root root);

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

    // --- Handle-based access, with the Win32 calls' buffer rules ---

    // RegOpenKeyEx: 2 when the key is missing; never creates it.
    static uint32_t openKey(Root root, std::string_view subkey, View view, Access access, Key& out);

    // RegQueryValueEx: the raw bytes as stored. With data null only type and
    // size are reported; a buffer smaller than the data gives 234 with the
    // size needed.
    static uint32_t queryValue(const Key& key, std::string_view name, uint32_t* type, void* data, uint32_t* size);

    // RegGetValue (no expansion): only types in typeMask are read (1630
    // otherwise); string data stored without a terminating NUL is reported
    // and returned with one (REG_MULTI_SZ with its closing double NUL), so
    // readers see the same bytes either way. Buffer rules as queryValue.
    static uint32_t getValueData(const Key& key, std::string_view name, uint32_t typeMask, uint32_t* type, void* data,
                                 uint32_t* size);

    // RegSetValueEx / RegDeleteValue: need write access.
    static uint32_t setValue(const Key& key, std::string_view name, const Value& value);
    static uint32_t deleteValue(const Key& key, std::string_view name);

    // RegQueryInfoKey: number of direct subkeys and the length of the longest
    // subkey name in characters (without NUL).
    static uint32_t queryInfo(const Key& key, uint32_t& subkeys, uint32_t& longestSubkey);

    // RegEnumKeyEx: nameLength is the buffer size in characters on entry and
    // the name's length (without NUL) on success; 234 when it does not fit,
    // 259 past the last subkey.
    static uint32_t enumKey(const Key& key, uint32_t index, char* name, uint32_t& nameLength);

    // RegDeleteKeyEx of a direct subkey (5 while it has subkeys of its own).
    static uint32_t deleteSubkey(const Key& parent, std::string_view subkey);

private:
    // A value of an open key, after the simulated faults of operation.
    static uint32_t readOpen(const Key& key, std::string_view name, Operation operation, Value& out);
};

} // namespace kyv::platform
