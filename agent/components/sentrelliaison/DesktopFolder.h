#pragma once

#include <string>

#include "agent/typedefs/Error.h"

namespace kyv::agent::sentrelliaison {

// The folder that "/collectLogs" names for the log archive. The agent writes
// there as SYSTEM, so only an existing folder inside a user profile is taken,
// and no step of the path may be a link that leads elsewhere.
class DesktopFolder {
public:
    static constexpr const char* kUsersFolder = "C:\\Users";

    // No error when the Windows path is such a folder.
    static Error check(const std::string& windowsPath);
};

} // namespace kyv::agent::sentrelliaison
