#pragma once

#include <filesystem>

namespace kyv::platform {

// A folder of one account's own data: on Windows an explicit DACL that
// grants the creating account alone, without inheritance from the parent;
// on the stand-in, owned by the calling process's user with no rights for
// group or others.
class PrivateFolder {
public:
    // Creates the folder (and missing parents, which keep their usual
    // rights) or takes over an existing one, and leaves it private. False
    // when it cannot be made, or belongs to another account.
    static bool create(const std::filesystem::path& folder);
};

} // namespace kyv::platform
