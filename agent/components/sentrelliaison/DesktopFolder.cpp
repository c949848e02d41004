/*
 * Decides whether a Windows path names an existing folder inside a user profile. The text is split
 * into components and judged first; then the folders below the users folder are looked up on disk
 * one by one, outermost first. The first failed test gives the error, and an empty error means the
 * path passed.
 */
#include "agent/components/sentrelliaison/DesktopFolder.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string_view>
#include <vector>

#include "platform/host/WinPath.h"

namespace kyv::agent::sentrelliaison {

namespace {

// Runs of separators and leading or trailing ones yield no empty parts: "c:/Users//bob\Desktop\"
// gives "c:", "Users", "bob", "Desktop". That path passes the shape test of check(), which needs 2
// + 2 parts; "C:\Users\bob" has three and is refused.
std::vector<std::string> components(std::string_view path)
{
    std::vector<std::string> parts;
    std::string part;
    for (char c : path) {
        if (c == '\\' || c == '/') {
            if (!part.empty()) parts.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    if (!part.empty()) parts.push_back(part);
    return parts;
}

// The casts matter because std::tolower is undefined for negative char values.
bool sameText(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

} // namespace

Error DesktopFolder::check(const std::string& windowsPath)
{
    const auto refused = [&](const std::string& why) {
        return Error::make("desktop path refused: " + why);
    };
    const auto parts = components(windowsPath);
    const auto users = components(kUsersFolder);
    // The drive, "Users", a profile and at least one folder inside it.
    if (parts.size() < users.size() + 2 || !std::equal(users.begin(), users.end(), parts.begin(), sameText))
        return refused("not a folder inside a user profile");
    // A colon is accepted in the first part alone, the drive. The test compares addresses, so the
    // loop must bind by reference.
    for (const auto& part : parts)
        if (part == "." || part == ".." || (part.find(':') != std::string::npos && &part != &parts.front()))
            return refused("relative or stream component");

    std::string walked = kUsersFolder;
    for (std::size_t i = users.size(); i < parts.size(); ++i) {
        walked += "\\" + parts[i];
        std::error_code ec;
        // symlink_status does not follow the last component, so growing the path one folder at a
        // time examines each folder itself rather than its target.
        const auto status = std::filesystem::symlink_status(platform::WinPath::toHost(walked), ec);
        if (ec || !std::filesystem::exists(status)) return refused("no such folder");
        if (std::filesystem::is_symlink(status)) return refused("a link or junction on the way");
        if (!std::filesystem::is_directory(status)) return refused("not a folder");
    }
    return {};
}

} // namespace kyv::agent::sentrelliaison
