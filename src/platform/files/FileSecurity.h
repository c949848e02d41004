#pragma once

#include "platform/host/HostState.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kyv::platform {

// A file's security descriptor as Get-Acl and icacls show it: its owner,
// whether it inherits entries from its folder, and its explicit access
// rules. The simulated host keeps the descriptors that scripts set; a file
// never touched has none recorded and reads as the usual inherited one.
class FileSecurity {
public:
    struct Descriptor {
        std::string owner; // "NT AUTHORITY\SYSTEM"
        bool inherits = true; // entries from the parent folder apply
        std::vector<std::string> rules; // "SYSTEM:FullControl:Allow"
    };

    static const HostState::Tables kTables;

    // The recorded descriptor of a Windows path (case ignored).
    static std::optional<Descriptor> get(std::string_view windowsPath);
    static void set(std::string_view windowsPath, const Descriptor& descriptor);
};

} // namespace kyv::platform
