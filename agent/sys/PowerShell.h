#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "agent/typedefs/Context.h"
#include "agent/typedefs/Error.h"

namespace kyv::agent::sys {

enum class NetworkCategory { NETWORK_CATEGORY_PUBLIC = 0, NETWORK_CATEGORY_PRIVATE = 1, NETWORK_CATEGORY_DOMAIN_JOINED = 2 };

// "Public", "Private", "Domain"; any other value has the empty text.
std::string NetworkCategoryToStr(NetworkCategory category);

// The agent's PowerShell scripts: file permissions and network profiles.
// Values reach a script only as single-quoted literals, so a path or an
// interface name can never run as code.
class PowerShell {
public:
    // Only SYSTEM keeps (full) access, and owns the file or folder.
    static Error SecureFile(const ContextPtr& ctx, const std::string& path);
    // Permissions inherited from the parent again, owned by Administrators.
    static Error RestoreFilePermissions(const ContextPtr& ctx, const std::string& path);
    static Error SetNetworkProfile(const ContextPtr& ctx, const std::string& interfaceAlias, NetworkCategory category);
    // Domain when the device is joined to one, else Private (and Private when Domain fails).
    static Error SetNetConnectionProfile(const std::string& interfaceName);

    // A PowerShell single-quoted literal: every kind of single quote doubled.
    static std::string quote(std::string_view value);
    // The full command line for a script.
    static std::vector<std::string> commandLine(const std::string& script);

    static std::string secureFileScript(const std::string& path);
    static std::string restoreFilePermissionsScript(const std::string& path);
    static std::string setNetworkProfileScript(const std::string& interfaceAlias, NetworkCategory category);
};

} // namespace kyv::agent::sys
