/*
 * Makes the folder if needed, ignoring that step's error because lstat then decides: only a real
 * folder of the effective user is narrowed to 0700.
 */
#include "platform/files/PrivateFolder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

namespace kyv::platform {

bool PrivateFolder::create(const std::filesystem::path& folder)
{
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    struct stat info { };
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return false;
    if (info.st_uid != ::geteuid())
        return false;
    return ::chmod(folder.c_str(), 0700) == 0;
}

} // namespace kyv::platform
