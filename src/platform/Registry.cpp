/*
 * Keeps registry keys and values as rows of two tables in the shared host state and answers with
 * Win32 codes. A method first turns the caller's key and view into one physical path, then does
 * its work in a single read or transaction on that path. The check that a key exists runs inside
 * the same transaction as the change that depends on it. Keys form a tree through the parent
 * column, and values hang on their key's full path.
 */
#include "platform/Registry.h"

#include "platform/HostState.h"

#include <algorithm>
#include <cctype>

namespace kyv::platform {

namespace {

// NOCASE on the columns makes the comparisons and the primary keys ignore ASCII case, while the
// first spelling stored is kept. No foreign key ties values to keys, so deleteKey has to clear
// them itself.
constexpr std::string_view kSchema = R"(
CREATE TABLE IF NOT EXISTS reg_keys(
    path TEXT PRIMARY KEY COLLATE NOCASE,
    parent TEXT COLLATE NOCASE);
CREATE TABLE IF NOT EXISTS reg_values(
    key TEXT COLLATE NOCASE,
    name TEXT COLLATE NOCASE,
    type INTEGER,
    data BLOB,
    PRIMARY KEY(key, name));
)";

// The methods reach the tables through here, so the schema is in place before their first query.
HostState& state()
{
    HostState& s = HostState::instance();
    s.ensureSchema("registry", kSchema);
    return s;
}

std::string upper(std::string_view s)
{
    std::string out(s);
    // The unsigned char parameter matters: toupper is undefined for negative char values.
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return out;
}

// Both slashes separate and empty pieces are dropped, so "\HKLM//SOFTWARE\" gives HKLM and
// SOFTWARE. An empty key gives no parts.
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
    // An unlisted or already short hive name is kept, upper-cased: "hklm" becomes "HKLM".
    return h;
}

// Joins the first count parts; count must not exceed parts.size().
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

// Takes the caller's transaction so that the answer still holds for the statements that follow it.
bool exists(HostState::Tx& tx, const std::string& path)
{
    return !tx.query("SELECT 1 FROM reg_keys WHERE path=?", {path}).empty();
}

} // namespace

std::string Registry::physicalKey(std::string_view key, View view)
{
    auto parts = split(key);
    if (parts.empty())
        return {};
    parts[0] = canonicalHive(parts[0]);
    // The redirect also applies to the bare key: "HKLM\SOFTWARE" in the 32-bit view becomes
    // "HKLM\SOFTWARE\WOW6432Node". Checking the third part makes a second pass over a result
    // change nothing.
    if (view == View::Wow32 && parts[0] == "HKLM" && parts.size() >= 2 && upper(parts[1]) == "SOFTWARE"
        && !(parts.size() >= 3 && upper(parts[2]) == "WOW6432NODE")) {
        parts.insert(parts.begin() + 2, "WOW6432Node");
    }
    return join(parts, parts.size());
}

bool Registry::keyExists(std::string_view key, View view)
{
    std::string path = physicalKey(key, view);
    bool found = false;
    state().read([&](HostState::Tx& tx) { found = exists(tx, path); });
    return found;
}

uint32_t Registry::createKey(std::string_view key, View view)
{
    std::string path = physicalKey(key, view);
    // Splitting the physical path, not the caller's key, gives WOW6432Node a row of its own in the
    // parent chain.
    auto parts = split(path);
    if (parts.empty())
        return kInvalidParameter;
    state().transaction([&](HostState::Tx& tx) {
        for (size_t n = 1; n <= parts.size(); ++n) {
            std::string partial = join(parts, n);
            // Existing ancestors are ignored and so keep their spelling and rowid. For
            // "HKLM\SOFTWARE\X" the loop offers HKLM without a parent, then HKLM\SOFTWARE under
            // HKLM, then the full path.
            tx.exec("INSERT OR IGNORE INTO reg_keys(path, parent) VALUES(?, ?)",
                    {partial, n == 1 ? HostState::Value() : HostState::Value(join(parts, n - 1))});
        }
    });
    return kSuccess;
}

uint32_t Registry::deleteKey(std::string_view key, View view)
{
    std::string path = physicalKey(key, view);
    uint32_t result = kSuccess;
    state().transaction([&](HostState::Tx& tx) {
        if (!exists(tx, path)) {
            result = kFileNotFound;
            return;
        }
        // Checked in the transaction that deletes, so a subkey cannot appear in between and be
        // left without its parent.
        if (!tx.query("SELECT 1 FROM reg_keys WHERE parent=?", {path}).empty()) {
            result = kAccessDenied;
            return;
        }
        // Values left behind would show up again if a key of this path were created later.
        tx.exec("DELETE FROM reg_values WHERE key=?", {path});
        tx.exec("DELETE FROM reg_keys WHERE path=?", {path});
    });
    return result;
}

uint32_t Registry::getValue(std::string_view key, std::string_view name, View view, Value& out)
{
    std::string path = physicalKey(key, view);
    uint32_t result = kSuccess;
    state().read([&](HostState::Tx& tx) {
        // A missing key and a missing value give the same code, and out is left as it was.
        if (!exists(tx, path)) {
            result = kFileNotFound;
            return;
        }
        auto rows = tx.query("SELECT type, data FROM reg_values WHERE key=? AND name=?", {path, std::string(name)});
        if (rows.empty()) {
            result = kFileNotFound;
            return;
        }
        out.type = static_cast<uint32_t>(std::stoul(rows[0][0].value_or("0")));
        out.data = rows[0][1].value_or("");
    });
    return result;
}

uint32_t Registry::setValue(std::string_view key, std::string_view name, View view, const Value& value)
{
    std::string path = physicalKey(key, view);
    uint32_t result = kSuccess;
    state().transaction([&](HostState::Tx& tx) {
        if (!exists(tx, path)) {
            result = kFileNotFound;
            return;
        }
        // An existing value is updated in place: replacing the row would give it a new rowid and
        // move it to the end of listValues.
        auto existing = tx.query("SELECT 1 FROM reg_values WHERE key=? AND name=?", {path, std::string(name)});
        if (existing.empty())
            tx.exec("INSERT INTO reg_values(key, name, type, data) VALUES(?, ?, ?, ?)",
                    {path, std::string(name), std::to_string(value.type), value.data});
        else
            tx.exec("UPDATE reg_values SET type=?, data=? WHERE key=? AND name=?",
                    {std::to_string(value.type), value.data, path, std::string(name)});
    });
    return result;
}

uint32_t Registry::deleteValue(std::string_view key, std::string_view name, View view)
{
    std::string path = physicalKey(key, view);
    uint32_t result = kSuccess;
    state().transaction([&](HostState::Tx& tx) {
        if (!exists(tx, path)) {
            result = kFileNotFound;
            return;
        }
        tx.exec("DELETE FROM reg_values WHERE key=? AND name=?", {path, std::string(name)});
        // The count belongs to the DELETE just run; zero means that the key exists but has no such
        // value.
        if (tx.changes() == 0)
            result = kFileNotFound;
    });
    return result;
}

uint32_t Registry::listSubkeys(std::string_view key, View view, std::vector<std::string>& out)
{
    std::string path = physicalKey(key, view);
    uint32_t result = kSuccess;
    out.clear();
    state().read([&](HostState::Tx& tx) {
        if (!exists(tx, path)) {
            result = kFileNotFound;
            return;
        }
        // Matching on parent yields direct children. Cutting the path and one backslash leaves the
        // name: "HKLM\SOFTWARE" has 13 characters, so "HKLM\SOFTWARE\KYV" is cut at 14 to "KYV".
        for (const auto& row : tx.query("SELECT path FROM reg_keys WHERE parent=? ORDER BY rowid", {path}))
            out.push_back(row[0]->substr(path.size() + 1));
    });
    return result;
}

uint32_t Registry::listValues(std::string_view key, View view, std::vector<std::string>& out)
{
    std::string path = physicalKey(key, view);
    uint32_t result = kSuccess;
    // Cleared before the lookup, so a missing key leaves an empty list and not the caller's old
    // entries.
    out.clear();
    state().read([&](HostState::Tx& tx) {
        if (!exists(tx, path)) {
            result = kFileNotFound;
            return;
        }
        for (const auto& row : tx.query("SELECT name FROM reg_values WHERE key=? ORDER BY rowid", {path}))
            out.push_back(*row[0]);
    });
    return result;
}

} // namespace kyv::platform
