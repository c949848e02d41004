#pragma once

#include <filesystem>
#include <string>

namespace kyv::platform {

// A machine-wide data folder that only administrators may change: on Windows
// an explicit DACL (SYSTEM and Administrators full control, users read) and an
// administrator owner; on the stand-in, owner root (or the service's own
// account) and no write access for group or others.
class ProtectedFolder {
public:
    // Creates the folder (and parents) with that protection. Returns 1 when
    // it was created, 0 when it existed or could not be made (the result
    // CreateDirectory gives).
    static int create(const std::filesystem::path& folder);

    // True when the folder exists and no ordinary account could have made or
    // changed it; explains a refusal in reason.
    static bool isProtected(const std::filesystem::path& folder, std::string& reason);
};

} // namespace kyv::platform
