/*
 * Makes a folder with mode 0755 and, separately, judges an existing one by lstat, so a link counts
 * as not a folder.
 */
#include "platform/files/ProtectedFolder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

namespace kyv::platform {

int ProtectedFolder::create(const std::filesystem::path& folder)
{
    std::error_code error;
    if (std::filesystem::exists(folder, error))
        return 0;
    if (!std::filesystem::create_directories(folder, error))
        return 0;
    ::chmod(folder.c_str(), 0755);
    return 1;
}

bool ProtectedFolder::isProtected(const std::filesystem::path& folder, std::string& reason)
{
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) {
        reason = "missing";
        return false;
    }
    if (!S_ISDIR(info.st_mode)) {
        reason = "not a folder";
        return false;
    }
    // Root is accepted next to the caller's own account.
    if (info.st_uid != 0 && info.st_uid != ::geteuid()) {
        reason = "owned by account " + std::to_string(info.st_uid);
        return false;
    }
    // One write bit is enough: 0775 is refused for its group bit, 0755 passes.
    if (info.st_mode & (S_IWGRP | S_IWOTH)) {
        reason = "writable by other accounts";
        return false;
    }
    return true;
}

} // namespace kyv::platform
