/*
 * Translates between Windows path texts and files under the simulated root. Going to the host, a
 * prefix picks the base folder (a drive letter, UNC or the C drive) and the remaining components
 * are added one by one, each matched against what is on disk. Going back, the first folder below
 * the root decides between a drive and a share. The root is asked for on each call, and the disk
 * is read but not changed.
 */
#include "platform/host/WinPath.h"

#include "platform/host/SimRoot.h"

#include <algorithm>
#include <cctype>
#include <system_error>
#include <vector>

namespace kyv::platform {
namespace fs = std::filesystem;

namespace {

bool isSeparator(char c)
{
    return c == '\\' || c == '/';
}

// Runs of separators and those at either end yield no empty parts: "\a\\b/" gives "a" and "b".
std::vector<std::string> splitComponents(std::string_view text)
{
    std::vector<std::string> parts;
    std::string current;
    for (char c : text) {
        if (isSeparator(c)) {
            if (!current.empty())
                parts.push_back(std::move(current));
            // A moved-from string has an unspecified value, so it is cleared before the next part
            // is collected.
            current.clear();
        } else {
            current.push_back(c);
        }
    }
    if (!current.empty())
        parts.push_back(std::move(current));
    return parts;
}

// The size check must come first, because std::equal reads as many characters from b as a has.
bool equalsIgnoreCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size()
        && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Appends one component, reusing the spelling of an existing entry that
// differs only in case, as Windows' file system would find it.
fs::path appendComponent(const fs::path& base, const std::string& component)
{
    if (component == ".")
        return base;
    // May step above the drive folder; toHost compares lengths afterwards and puts the path back.
    if (component == "..")
        return base.parent_path();
    std::error_code ec;
    // An exact match wins, which also spares the folder scan when two entries differ only in case.
    if (fs::exists(base / component, ec))
        return base / component;
    // A base that does not exist or cannot be read sets ec, the loop is skipped and the component
    // keeps the caller's spelling.
    for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (equalsIgnoreCase(name, component))
            return base / name;
    }
    return base / component;
}

} // namespace

bool WinPath::isAbsolute(std::string_view p)
{
    if (p.size() >= 2 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':')
        return true;
    return !p.empty() && isSeparator(p[0]);
}

fs::path WinPath::toHost(std::string_view p)
{
    // Long-path and device prefixes name the same file.
    if (p.starts_with("\\\\?\\") || p.starts_with("\\\\.\\"))
        p.remove_prefix(4);

    fs::path base;
    std::string_view rest = p;
    if (p.size() >= 2 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':') {
        base = SimRoot::path() / std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(p[0]))));
        // Only the two characters of the drive are cut, so "C:\a" and "C:a" both become C/a under
        // the root.
        rest = p.substr(2);
    } else if (p.size() >= 2 && isSeparator(p[0]) && isSeparator(p[1])) {
        base = SimRoot::path() / "UNC";
        rest = p.substr(2);
    } else if (!p.empty() && isSeparator(p[0])) {
        base = SimRoot::path() / "C";
    } else {
        // Relative text is joined without looking at the disk, so case is kept and ".." stays in
        // the result.
        fs::path relative;
        for (const auto& component : splitComponents(p))
            if (component != ".")
                relative /= component;
        return relative;
    }

    fs::path out = base;
    for (const auto& component : splitComponents(rest)) {
        fs::path next = appendComponent(out, component);
        // ".." never climbs out of the drive.
        out = next.string().size() < base.string().size() ? base : next;
    }
    return out;
}

std::string WinPath::toWindows(const fs::path& hostPath)
{
    fs::path root = SimRoot::path();
    fs::path normal = fs::absolute(hostPath).lexically_normal();
    fs::path relative = normal.lexically_relative(root);
    std::string text = relative.string();
    // An outside path has no drive to name, so the text is returned as the caller gave it, not in
    // its absolute form.
    if (relative.empty() || text.starts_with("..")) {
        std::string out = hostPath.string();
        std::replace(out.begin(), out.end(), '/', '\\');
        return out;
    }
    auto parts = splitComponents(text);
    std::string out;
    size_t first = 1;
    if (parts[0] == "UNC") {
        // One backslash here and one before each part make the double one: UNC/srv/share becomes
        // "\\srv\share".
        out = "\\";
    } else {
        out = parts[0] + ":";
    }
    // A bare drive folder needs its closing backslash: C becomes "C:\", since "C:" alone means
    // something else in Windows.
    if (parts.size() == 1)
        return out + "\\";
    for (size_t i = first; i < parts.size(); ++i)
        out += "\\" + parts[i];
    return out;
}

} // namespace kyv::platform
