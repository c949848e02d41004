#pragma once

#include "platform/files/FileHandle.h"

#include <filesystem>
#include <system_error>

namespace kyv::platform {

// Files that must not be planted or swapped by another account. On Windows
// this is the ACL of the folder and file (the service account alone, no
// inherited entries) and a create that fails when the name exists; on the
// stand-in, owner-only permission bits and a create that refuses links.
class SecureFile {
public:
    enum class Folder {
        Ready,     // exists as a folder of the calling account that only it can use
        NotOwn,    // a file, or a folder of another account: not to be used
        Failed,    // could not be made or checked; see the error
    };

    // Creates the folder (its parent must exist) or takes the existing one,
    // narrowing its access to the calling account.
    static Folder preparePrivateFolder(const std::filesystem::path& hostPath, std::error_code& error);

    // A new file only the calling account can use; fails with file_exists
    // when the name is taken (also by a link).
    static FileHandle createExclusive(const std::filesystem::path& hostPath, std::error_code& error);
    // The same for a program the account will start (an installer): the
    // account may also run it.
    static FileHandle createExclusiveProgram(const std::filesystem::path& hostPath, std::error_code& error);
};

} // namespace kyv::platform
