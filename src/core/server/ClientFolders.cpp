/*
 * Decides whether a folder path sent by a client may be used. The text is first cut into
 * components, then compared with the profile folders that the registry lists, and only a path that
 * lies in one of them is looked up on disk. Comparing components instead of raw text means that
 * slash style, doubled slashes and letter case make no difference. Nothing is kept between calls,
 * so each check that gets past the text test reads the profile list again.
 */
#include "core/server/ClientFolders.h"

#include "platform/registry/Registry.h"
#include "platform/host/WinPath.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

namespace {

constexpr const char* kProfileList = "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList";

std::string lower(std::string text)
{
    // Going through unsigned char keeps bytes above 0x7F from reaching tolower as negative
    // numbers, for which its behaviour is undefined.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// The components of a plain absolute drive path ("C:" first); empty when the
// text is anything else (relative, UNC, device path, wildcards, "." or "..",
// characters Windows refuses in names).
std::vector<std::string> plainComponents(const std::string& path)
{
    // "C:\" is the shortest start accepted; "C:temp" fails on its third character, since Windows
    // reads it relative to the drive's current folder.
    if (path.size() < 3 || !std::isalpha(static_cast<unsigned char>(path[0])) || path[1] != ':'
        || (path[2] != '\\' && path[2] != '/'))
        return {};
    std::vector<std::string> parts{path.substr(0, 2)};
    std::string part;
    // One step past the end a separator is assumed, so the last component is closed like the
    // others: "C:/Users//me" gives "C:", "Users", "me".
    for (size_t i = 3; i <= path.size(); ++i) {
        const char c = i < path.size() ? path[i] : '\\';
        if (c == '\\' || c == '/') {
            if (part == "." || part == "..")
                return {};
            if (!part.empty())
                parts.push_back(part);
            part.clear();
            continue;
        }
        if (static_cast<unsigned char>(c) < 0x20 || std::string_view("<>:\"|?*").find(c) != std::string_view::npos)
            return {};
        part += c;
    }
    return parts;
}

bool startsWith(const std::vector<std::string>& path, const std::vector<std::string>& prefix)
{
    // An unusable profile path arrives here as an empty list, which would otherwise be a prefix of
    // everything; a bare drive would cover all its folders.
    if (prefix.size() < 2 || path.size() < prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (lower(path[i]) != lower(prefix[i]))
            return false;
    return true;
}

// No component is a link (a reparse point on Windows), and the last is a folder.
bool isPlainFolder(const std::vector<std::string>& parts)
{
    // Needs at least one component; isUserFolder passes two or more.
    std::string walked = parts[0];
    for (size_t i = 1; i < parts.size(); ++i) {
        walked += "\\" + parts[i];
        std::error_code ec;
        // symlink_status does not follow a link at the end of the path, but it does follow those
        // before it, so each step from the drive down is asked about separately.
        const auto status = std::filesystem::symlink_status(kyv::platform::WinPath::toHost(walked), ec);
        if (ec || std::filesystem::is_symlink(status) || !std::filesystem::is_directory(status))
            return false;
    }
    return true;
}

} // namespace

std::vector<std::string> ClientFolders::userProfiles()
{
    using kyv::platform::Registry;
    using kyv::platform::Win32Error;
    std::vector<std::string> accounts;
    Registry::listSubkeys(kProfileList, Registry::View::Native64, accounts);
    std::vector<std::string> profiles;
    for (const std::string& account : accounts) {
        Registry::Value value;
        if (Registry::getValue(std::string(kProfileList) + "\\" + account, "ProfileImagePath", Registry::View::Native64,
                               value) != Win32Error::kSuccess)
            continue;
        // Registry text can include its closing NUL; without one, find returns npos and the whole
        // text is kept.
        std::string path = value.data.substr(0, value.data.find('\0'));
        const std::string systemDrive = "%systemdrive%";
        // "%SystemDrive%\Users\me" becomes "C:\Users\me". A path that begins with another variable
        // stays as it is, and plainComponents refuses it later for want of a drive letter.
        if (lower(path.substr(0, systemDrive.size())) == systemDrive)
            path = "C:" + path.substr(systemDrive.size());
        if (!path.empty())
            profiles.push_back(path);
    }
    return profiles;
}

bool ClientFolders::isUserFolder(const std::string& windowsPath)
{
    const std::vector<std::string> parts = plainComponents(windowsPath);
    if (parts.size() < 2)
        return false;
    for (const std::string& profile : userProfiles()) {
        const std::vector<std::string> profileParts = plainComponents(profile);
        // The first matching profile settles the answer, because isPlainFolder depends on the
        // client's path alone.
        if (startsWith(parts, profileParts))
            return isPlainFolder(parts);
    }
    return false;
}
