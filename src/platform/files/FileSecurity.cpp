/*
 * Stores a security descriptor for each Windows path in a HostState table, one row a path. set
 * replaces the whole row and get rebuilds the descriptor from it, or gives nothing when the path
 * has none.
 */
#include "platform/files/FileSecurity.h"

#include <algorithm>
#include <cctype>

namespace kyv::platform {

namespace {
// "C:/Data/A.txt" and "c:\data\a.txt" share one key. Nothing else is normalized: a trailing
// separator makes another key.
std::string key(std::string_view windowsPath)
{
    std::string out(windowsPath);
    std::replace(out.begin(), out.end(), '/', '\\');
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// Rules are kept one a line: a rule text never holds a line break.
std::string joinRules(const std::vector<std::string>& rules)
{
    std::string out;
    for (const auto& rule : rules)
        out += (out.empty() ? "" : "\n") + rule;
    return out;
}

std::vector<std::string> splitRules(const std::string& text)
{
    std::vector<std::string> out;
    size_t start = 0;
    // "a\nb" gives "a", then "b" with start at 4, past the size of 3, which ends the loop. Empty
    // text gives no rules.
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}
} // namespace

const HostState::Tables FileSecurity::kTables{
    "file_security",
    "CREATE TABLE IF NOT EXISTS file_security (key TEXT PRIMARY KEY, path TEXT, owner TEXT, inherits INTEGER, "
    "rules TEXT);"};

std::optional<FileSecurity::Descriptor> FileSecurity::get(std::string_view windowsPath)
{
    std::optional<Descriptor> out;
    HostState::of(kTables).read([&](HostState::Tx& tx) {
        // The key is bound here as in set, without a cast; a cast on one side alone would make
        // them differ.
        auto rows = tx.query("SELECT owner, inherits, rules FROM file_security WHERE key = ?", {key(windowsPath)});
        if (rows.empty())
            return;
        out = Descriptor{rows[0][0].value_or(""), rows[0][1].value_or("1") == "1", splitRules(rows[0][2].value_or(""))};
    });
    return out;
}

void FileSecurity::set(std::string_view windowsPath, const Descriptor& descriptor)
{
    HostState::of(kTables).transaction([&](HostState::Tx& tx) {
        // path keeps the caller's spelling, which key loses.
        tx.exec("INSERT OR REPLACE INTO file_security (key, path, owner, inherits, rules) VALUES (?, ?, ?, ?, ?)",
                {key(windowsPath), std::string(windowsPath), descriptor.owner, descriptor.inherits ? "1" : "0",
                 joinRules(descriptor.rules)});
    });
}

} // namespace kyv::platform
