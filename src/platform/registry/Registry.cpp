/*
 * Keeps a Windows-style registry in SQL tables of the host state, behind Win32 result codes,
 * access rules and buffer handling. The functions taking a key text turn it into one physical path
 * and work on reg_keys and reg_values inside a read or write transaction. Those taking an open Key
 * check the handle first, and the reading ones also look for a scripted fault, before they call
 * the former. An open Key already holds a physical path, so it is passed on with the 64-bit view.
 * Writes note their change in the same transaction, for those waiting on the key.
 */
#include "platform/registry/Registry.h"

#include "platform/host/HostState.h"
#include "platform/registry/ProtectedSettings.h"
#include "platform/registry/RegistryTables.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>

namespace kyv::platform {

namespace {

// Host state failures (disk, corrupt file) surface as a registry I/O error,
// never as an exception through a registry call.
template <typename Fn>
uint32_t guarded(Fn&& fn)
{
    try {
        return fn();
    } catch (const std::exception&) {
        return Win32Error::kRegistryIoFailed;
    }
}

std::string upper(std::string_view s)
{
    std::string out(s);
    // The lambda takes unsigned char because toupper is undefined for negative char values, which
    // bytes above 0x7F can be.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return out;
}

// Empty parts are dropped, so doubled, leading and trailing separators do not matter: "HKLM\\A/"
// with two backslashes gives HKLM and A. Text of separators alone gives an empty list, which
// callers must test before using the first part.
std::vector<std::string> split(std::string_view key)
{
    std::vector<std::string> parts;
    std::string current;
    for (char c : key) {
        if (c == '\\' || c == '/') {
            if (!current.empty())
                parts.push_back(current);
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    if (!current.empty())
        parts.push_back(current);
    return parts;
}

// Long and short hive names must end up the same, since paths are looked up as text. An unknown
// hive comes back in upper case.
std::string canonicalHive(const std::string& hive)
{
    std::string h = upper(hive);
    if (h == "HKEY_LOCAL_MACHINE")
        return "HKLM";
    if (h == "HKEY_CURRENT_USER")
        return "HKCU";
    if (h == "HKEY_USERS")
        return "HKU";
    if (h == "HKEY_CLASSES_ROOT")
        return "HKCR";
    return h;
}

std::string join(const std::vector<std::string>& parts, size_t count)
{
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        if (i)
            out += "\\";
        out += parts[i];
    }
    return out;
}

// REG_NOTIFY_CHANGE_NAME and _LAST_SET, as RegistryChangeNotify names them.
constexpr uint32_t kNameChange = 0x1;
constexpr uint32_t kValueChange = 0x4;

bool exists(HostState::Tx& tx, const std::string& path)
{
    return !tx.query("SELECT 1 FROM reg_keys WHERE path=CAST(? AS TEXT)", {path}).empty();
}

// Runs fn on an existing key in one read or write transaction; 2 when the
// key is missing, 1016 when the host state fails.
std::string lowerText(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

bool isAdministrativeAccount()
{
    // An unset or empty variable means Administrator, so the restrictions apply only when another
    // account is named.
    const char* given = std::getenv("KYV_SIM_ACCOUNT");
    std::string account = lowerText(given && *given ? given : "Administrator");
    return account == "localsystem" || account == "system" || account == "nt authority\\system" || account == "administrator";
}

// The protected settings' key grants access to LocalSystem and the
// administrators only, as its descriptor does on Windows; the rest of the
// machine's hive is theirs to change and everyone's to read.
bool deniedToCaller(const std::string& path, bool write)
{
    if (isAdministrativeAccount())
        return false;
    // Built once and lower-cased like the path below, so the letter case of a key does not affect
    // the decision.
    static const std::string protectedKey = lowerText(Registry::physicalKey(ProtectedSettings::kKey, Registry::View::Native64));
    std::string key = lowerText(path);
    // The added backslash limits the prefix match to real subkeys; a sibling whose name merely
    // begins with the same letters is not covered.
    if (key == protectedKey || key.starts_with(protectedKey + "\\"))
        return true;
    return write && (key == "hklm" || key.starts_with("hklm\\"));
}

// Existence is tested before access, so a denied caller still gets file-not-found for a missing
// key. The code fn returns is kept in result and the transaction does not see it; fn should
// therefore settle its refusals before it changes anything, as deleteKey does.
uint32_t onKey(const std::string& path, bool write, const std::function<uint32_t(HostState::Tx&)>& fn)
{
    uint32_t result = Win32Error::kSuccess;
    return guarded([&] {
        auto body = [&](HostState::Tx& tx) {
            if (!exists(tx, path))
                result = Win32Error::kFileNotFound;
            else
                result = deniedToCaller(path, write) ? Win32Error::kAccessDenied : fn(tx);
        };
        if (write)
            HostState::of(RegistryTables::kTables).transaction(body);
        else
            HostState::of(RegistryTables::kTables).read(body);
        return result;
    });
}

uint32_t faultFor(HostState::Tx& tx, const std::string& path, Registry::Operation operation, const std::string& item)
{
    // A fault row with an empty item matches every item of that key and operation. When several
    // rows match, the one with the lowest rowid wins, even if a later one names the item exactly.
    auto rows = tx.query("SELECT code FROM reg_faults WHERE key=CAST(? AS TEXT) AND operation=CAST(? AS INTEGER)"
                         " AND (item='' OR item=CAST(? AS TEXT)) ORDER BY rowid LIMIT 1",
                         {path, std::to_string(static_cast<int>(operation)), item});
    return rows.empty() ? Win32Error::kSuccess : static_cast<uint32_t>(std::stoul(rows[0][0].value_or("0")));
}

bool canWrite(const Registry::Key& key)
{
    return key.access() != Registry::Access::Read;
}

bool isStringType(uint32_t type)
{
    return type == Registry::REG_SZ_TYPE || type == Registry::REG_EXPAND_SZ_TYPE || type == Registry::REG_MULTI_SZ_TYPE;
}

// What RegGetValue hands out for string types: the stored bytes completed
// with the NUL (two for a string list) the platform guarantees.
std::string terminated(const Registry::Value& value)
{
    std::string data = value.data;
    if (!isStringType(value.type))
        return data;
    // Only missing NULs are added. Text "ab" becomes 3 bytes, while text already ending in NUL
    // keeps its size. A string list must end in two, so an empty one becomes two NULs and "a" with
    // one NUL gets a second.
    if (data.empty() || data.back() != '\0')
        data.push_back('\0');
    if (value.type == Registry::REG_MULTI_SZ_TYPE && (data.size() < 2 || data[data.size() - 2] != '\0'))
        data.push_back('\0');
    return data;
}

// The Win32 buffer protocol: report the size, copy when the buffer holds it.
uint32_t deliver(const std::string& bytes, void* data, uint32_t* size)
{
    uint32_t needed = static_cast<uint32_t>(bytes.size());
    // Without a buffer this is a size query, and with neither buffer nor size it merely confirms
    // that the value could be read.
    if (!data) {
        if (size)
            *size = needed;
        return Win32Error::kSuccess;
    }
    if (!size)
        return Win32Error::kInvalidParameter;
    // The caller's capacity is saved before size is overwritten with the need. With 5 bytes to
    // deliver into a buffer of 3, size becomes 5, nothing is copied and the answer is more-data,
    // so the caller can retry with enough room.
    uint32_t available = *size;
    *size = needed;
    if (available < needed)
        return Win32Error::kMoreData;
    std::memcpy(data, bytes.data(), bytes.size());
    return Win32Error::kSuccess;
}

} // namespace

Registry::Value Registry::Value::text(std::string_view text, uint32_t type, bool withNul)
{
    Value value{type, std::string(text)};
    if (withNul)
        value.data.push_back('\0');
    return value;
}

Registry::Value Registry::Value::dword(uint32_t number)
{
    std::string data(4, '\0');
    // Lowest byte first, as REG_DWORD is stored: 300 becomes 2C 01 00 00.
    for (size_t i = 0; i < 4; ++i)
        data[i] = static_cast<char>((number >> (8 * i)) & 0xff);
    return {REG_DWORD_TYPE, data};
}

Registry::Value Registry::Value::multiText(const std::vector<std::string>& strings)
{
    Value value{REG_MULTI_SZ_TYPE, {}};
    for (const auto& s : strings) {
        value.data += s;
        value.data.push_back('\0');
    }
    // This NUL closes the list itself, after the one that ends each string: "a" and "b" give a,
    // NUL, b, NUL, NUL. An empty list is a single NUL.
    value.data.push_back('\0');
    return value;
}

std::string Registry::rootName(Root root)
{
    switch (root) {
    case Root::LocalMachine:
        return "HKLM";
    case Root::CurrentUser:
        return "HKCU";
    case Root::Users:
        return "HKU";
    case Root::ClassesRoot:
        return "HKCR";
    }
    return "HKLM";
}

// Gives the path under which a key is stored. HKEY_LOCAL_MACHINE/Software/KYV in the 32-bit view
// becomes HKLM\Software\WOW6432Node\KYV; apart from the hive, letter case is kept. A path that
// already has the node is not given a second one, and the 64-bit view adds none, so a physical
// path passed through again with that view stays unchanged.
std::string Registry::physicalKey(std::string_view key, View view)
{
    auto parts = split(key);
    if (parts.empty())
        return {};
    parts[0] = canonicalHive(parts[0]);
    if (view == View::Wow32 && parts[0] == "HKLM" && parts.size() >= 2 && upper(parts[1]) == "SOFTWARE" && !(parts.size() >= 3 && upper(parts[2]) == "WOW6432NODE")) {
        parts.insert(parts.begin() + 2, "WOW6432Node");
    }
    return join(parts, parts.size());
}

bool Registry::keyExists(std::string_view key, View view)
{
    std::string path = physicalKey(key, view);
    bool found = false;
    // The guarded result is dropped: when the host state fails, found stays false and the key
    // reads as missing. Access is not checked here.
    guarded([&] {
        HostState::of(RegistryTables::kTables).read([&](HostState::Tx& tx) { found = exists(tx, path); });
        return Win32Error::kSuccess;
    });
    return found;
}

uint32_t Registry::createKey(std::string_view key, View view)
{
    std::string path = physicalKey(key, view);
    auto parts = split(path);
    if (parts.empty())
        return Win32Error::kInvalidParameter;
    // The check needs only the path, so it comes before a write transaction is started.
    if (deniedToCaller(path, true))
        return Win32Error::kAccessDenied;
    return guarded([&] {
        HostState::of(RegistryTables::kTables).transaction([&](HostState::Tx& tx) {
            // Walks from the hive down so that each level has its row and its parent's path:
            // HKLM\A\B adds HKLM with a null parent, then HKLM\A, then HKLM\A\B. The listing of
            // subkeys and the check in deleteKey depend on these parent values.
            for (size_t n = 1; n <= parts.size(); ++n) {
                std::string partial = join(parts, n);
                tx.exec("INSERT OR IGNORE INTO reg_keys(path, parent) VALUES(CAST(? AS TEXT), CAST(? AS TEXT))",
                        {partial, n == 1 ? HostState::Value() : HostState::Value(join(parts, n - 1))});
                // Levels that existed are ignored by the insert and report no changed row, so only
                // new keys wake those watching the parent. The hive has no parent to notify.
                if (tx.changes() > 0 && n > 1)
                    RegistryTables::noteChange(tx, join(parts, n - 1), kNameChange);
            }
        });
        return Win32Error::kSuccess;
    });
}

uint32_t Registry::deleteKey(std::string_view key, View view)
{
    std::string path = physicalKey(key, view);
    return onKey(path, true, [&](HostState::Tx& tx) {
        // A key with subkeys is refused before anything is deleted; otherwise its children would
        // be left with a parent that no longer exists.
        if (!tx.query("SELECT 1 FROM reg_keys WHERE parent=CAST(? AS TEXT)", {path}).empty())
            return Win32Error::kAccessDenied;
        tx.exec("DELETE FROM reg_values WHERE key=CAST(? AS TEXT)", {path});
        tx.exec("DELETE FROM reg_keys WHERE path=CAST(? AS TEXT)", {path});
        // A wait on the deleted key itself ends too, as on Windows.
        RegistryTables::noteChange(tx, path, kNameChange);
        // The parent's list of subkeys has changed as well. A bare hive has no parent, hence the
        // size test.
        if (const auto parts = split(path); parts.size() > 1)
            RegistryTables::noteChange(tx, join(parts, parts.size() - 1), kNameChange);
        return Win32Error::kSuccess;
    });
}

// On a missing key, a missing value or a denied access, out keeps its former content.
uint32_t Registry::getValue(std::string_view key, std::string_view name, View view, Value& out)
{
    std::string path = physicalKey(key, view);
    return onKey(path, false, [&](HostState::Tx& tx) {
        auto rows = tx.query("SELECT type, data FROM reg_values WHERE key=CAST(? AS TEXT) AND name=CAST(? AS TEXT)",
                             {path, std::string(name)});
        if (rows.empty())
            return Win32Error::kFileNotFound;
        // If the stored type is not a number, stoul throws and the caller gets the registry I/O
        // error through guarded.
        out.type = static_cast<uint32_t>(std::stoul(rows[0][0].value_or("0")));
        out.data = rows[0][1].value_or("");
        return Win32Error::kSuccess;
    });
}

uint32_t Registry::setValue(std::string_view key, std::string_view name, View view, const Value& value)
{
    std::string path = physicalKey(key, view);
    return onKey(path, true, [&](HostState::Tx& tx) {
        // Inserts the value or replaces type and data together under the same name. The data
        // parameter has no CAST, unlike the others, because it may hold binary bytes and embedded
        // NULs. A change is noted even when the new content equals the old.
        tx.exec("INSERT INTO reg_values(key, name, type, data) VALUES(CAST(? AS TEXT), CAST(? AS TEXT),"
                " CAST(? AS INTEGER), ?) ON CONFLICT(key, name) DO UPDATE SET type=excluded.type, data=excluded.data",
                {path, std::string(name), std::to_string(value.type), value.data});
        RegistryTables::noteChange(tx, path, kValueChange);
        return Win32Error::kSuccess;
    });
}

uint32_t Registry::deleteValue(std::string_view key, std::string_view name, View view)
{
    std::string path = physicalKey(key, view);
    return onKey(path, true, [&](HostState::Tx& tx) {
        tx.exec("DELETE FROM reg_values WHERE key=CAST(? AS TEXT) AND name=CAST(? AS TEXT)", {path, std::string(name)});
        // The count of deleted rows tells whether the value existed. Leaving here also skips the
        // change note, so removing a missing value wakes nobody.
        if (tx.changes() == 0)
            return Win32Error::kFileNotFound;
        RegistryTables::noteChange(tx, path, kValueChange);
        return Win32Error::kSuccess;
    });
}

uint32_t Registry::listSubkeys(std::string_view key, View view, std::vector<std::string>& out)
{
    std::string path = physicalKey(key, view);
    out.clear();
    return onKey(path, false, [&](HostState::Tx& tx) {
        // Child paths are stored in full, so the parent's length plus one for the backslash is cut
        // off: for HKLM\A, the row HKLM\A\B yields B. The rowid order keeps positions steady
        // between calls while the keys do not change, which enumKey needs for its index.
        for (const auto& row : tx.query("SELECT path FROM reg_keys WHERE parent=CAST(? AS TEXT) ORDER BY rowid", {path}))
            out.push_back(row[0]->substr(path.size() + 1));
        return Win32Error::kSuccess;
    });
}

uint32_t Registry::listValues(std::string_view key, View view, std::vector<std::string>& out)
{
    std::string path = physicalKey(key, view);
    out.clear();
    return onKey(path, false, [&](HostState::Tx& tx) {
        for (const auto& row : tx.query("SELECT name FROM reg_values WHERE key=CAST(? AS TEXT) ORDER BY rowid", {path}))
            out.push_back(*row[0]);
        return Win32Error::kSuccess;
    });
}

uint32_t Registry::openKey(Root root, std::string_view subkey, View view, Access access, Key& out)
{
    // Resetting first means that a failed open leaves a closed Key, not the one the caller held
    // before.
    out = Key();
    // An empty subkey opens the hive itself, since physicalKey drops the trailing backslash.
    std::string path = physicalKey(rootName(root) + "\\" + std::string(subkey), view);
    uint32_t result = Win32Error::kSuccess;
    return guarded([&] {
        HostState::of(RegistryTables::kTables).read([&](HostState::Tx& tx) {
            // The order decides which code wins: a scripted fault hides a missing key, and a
            // missing key hides a denied access. Access other than Read is judged as writing, so
            // it can be refused here, before the first write.
            result = faultFor(tx, path, Operation::Open, "");
            if (result == Win32Error::kSuccess && !exists(tx, path))
                result = Win32Error::kFileNotFound;
            if (result == Win32Error::kSuccess && deniedToCaller(path, access != Access::Read))
                result = Win32Error::kAccessDenied;
        });
        if (result == Win32Error::kSuccess) {
            out.m_path = path;
            out.m_access = access;
            out.m_open = true;
        }
        return result;
    });
}

uint32_t Registry::queryValue(const Key& key, std::string_view name, uint32_t* type, void* data, uint32_t* size)
{
    Value value;
    // The size query and the actual read count as different operations, so a fault can be scripted
    // for one and leave the other working.
    uint32_t result = readOpen(key, name, data ? Operation::ReadValue : Operation::QueryValue, value);
    if (result != Win32Error::kSuccess)
        return result;
    // The type is set before delivery, so the caller has it even when the buffer proves too small.
    if (type)
        *type = value.type;
    return deliver(value.data, data, size);
}

uint32_t Registry::getValueData(const Key& key, std::string_view name, uint32_t typeMask, uint32_t* type, void* data,
                                uint32_t* size)
{
    Value value;
    uint32_t result = readOpen(key, name, data ? Operation::ReadValue : Operation::QueryValue, value);
    if (result != Win32Error::kSuccess)
        return result;
    // A type outside the mask is refused before type or size is written.
    if (!(typeMask & typeBit(value.type)))
        return Win32Error::kUnsupportedType;
    if (type)
        *type = value.type;
    // The size covers the added terminators: for "ab" stored without a NUL this reports 3, where
    // queryValue reports 2.
    return deliver(terminated(value), data, size);
}

uint32_t Registry::readOpen(const Key& key, std::string_view name, Operation operation, Value& out)
{
    if (!key.isOpen())
        return Win32Error::kInvalidHandle;
    uint32_t result = Win32Error::kSuccess;
    return guarded([&] {
        // The fault is looked up in a read of its own, which has ended when getValue starts the
        // next one. A fault code is returned as it is and the value is then not read.
        HostState::of(RegistryTables::kTables).read([&](HostState::Tx& tx) { result = faultFor(tx, key.path(), operation, std::string(name)); });
        return result == Win32Error::kSuccess ? getValue(key.path(), name, View::Native64, out) : result;
    });
}

uint32_t Registry::setValue(const Key& key, std::string_view name, const Value& value)
{
    if (!key.isOpen())
        return Win32Error::kInvalidHandle;
    // The access granted at opening is tested first; the function called below then checks the
    // account's rights to the path.
    if (!canWrite(key))
        return Win32Error::kAccessDenied;
    return setValue(key.path(), name, View::Native64, value);
}

uint32_t Registry::deleteValue(const Key& key, std::string_view name)
{
    if (!key.isOpen())
        return Win32Error::kInvalidHandle;
    if (!canWrite(key))
        return Win32Error::kAccessDenied;
    return deleteValue(key.path(), name, View::Native64);
}

uint32_t Registry::queryInfo(const Key& key, uint32_t& subkeys, uint32_t& longestSubkey)
{
    if (!key.isOpen())
        return Win32Error::kInvalidHandle;
    std::vector<std::string> names;
    uint32_t result = Win32Error::kSuccess;
    return guarded([&] {
        HostState::of(RegistryTables::kTables).read([&](HostState::Tx& tx) { result = faultFor(tx, key.path(), Operation::QueryInfo, ""); });
        if (result == Win32Error::kSuccess)
            result = listSubkeys(key.path(), View::Native64, names);
        if (result != Win32Error::kSuccess)
            return result;
        // Both results are written only on success. Lengths are in bytes without a NUL: subkeys
        // Run and Setup give 2 and 5, so a name buffer for enumKey needs 6. A key without subkeys
        // gives 0 and 0.
        subkeys = static_cast<uint32_t>(names.size());
        longestSubkey = 0;
        for (const auto& n : names)
            longestSubkey = std::max(longestSubkey, static_cast<uint32_t>(n.size()));
        return Win32Error::kSuccess;
    });
}

uint32_t Registry::enumKey(const Key& key, uint32_t index, char* name, uint32_t& nameLength)
{
    if (!key.isOpen())
        return Win32Error::kInvalidHandle;
    std::vector<std::string> names;
    uint32_t result = Win32Error::kSuccess;
    return guarded([&] {
        HostState::of(RegistryTables::kTables).read([&](HostState::Tx& tx) {
            // The index serves as the fault's item, so an enumeration can be made to fail at one
            // chosen position.
            result = faultFor(tx, key.path(), Operation::EnumKey, std::to_string(index));
        });
        // The list is read anew at each call; keys added or removed between calls can shift what
        // an index refers to.
        if (result == Win32Error::kSuccess)
            result = listSubkeys(key.path(), View::Native64, names);
        if (result != Win32Error::kSuccess)
            return result;
        if (index >= names.size())
            return Win32Error::kNoMoreItems;
        const std::string& found = names[index];
        // The length coming in must include room for the NUL, but the length going out leaves it
        // out: Setup needs 6 and returns 5. A caller looping over the index has to restore
        // nameLength before each call. On more-data it is left unchanged.
        if (!name || nameLength < found.size() + 1)
            return Win32Error::kMoreData;
        std::memcpy(name, found.c_str(), found.size() + 1);
        nameLength = static_cast<uint32_t>(found.size());
        return Win32Error::kSuccess;
    });
}

uint32_t Registry::deleteSubkey(const Key& parent, std::string_view subkey)
{
    if (!parent.isOpen())
        return Win32Error::kInvalidHandle;
    // Without this test an empty subkey, or one of separators only, would resolve to the parent's
    // own path and delete the parent.
    if (split(subkey).empty())
        return Win32Error::kInvalidParameter;
    return deleteKey(parent.path() + "\\" + std::string(subkey), View::Native64);
}

} // namespace kyv::platform
