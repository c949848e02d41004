/*
 * Reads a file's attributes with stat and sets its times with utimensat, returning errno as a
 * generic error code. On failure query leaves out unchanged.
 */
#include "platform/files/FileInfo.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace kyv::platform {

std::error_code FileInfo::query(const std::filesystem::path& hostPath, Attributes& out)
{
    struct stat info { };
    if (::stat(hostPath.c_str(), &info) != 0)
        return std::error_code(errno, std::generic_category());
    out.size = info.st_size < 0 ? 0 : static_cast<uint64_t>(info.st_size);
    out.index = static_cast<uint64_t>(info.st_ino);
    out.lastWrite = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
    // The mask drops the file type bits, which S_ISDIR reads separately.
    out.permissions = static_cast<std::filesystem::perms>(info.st_mode & 07777);
    out.directory = S_ISDIR(info.st_mode);
    return {};
}

std::error_code FileInfo::setLastWrite(const std::filesystem::path& hostPath, std::chrono::system_clock::time_point when)
{
    const auto sinceEpoch = when.time_since_epoch();
    // floor keeps the nanoseconds from going negative before 1970: -0.5 s becomes -1 s plus
    // 500000000 ns. Rounding toward zero would give -500000000 ns, which utimensat refuses.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(sinceEpoch - seconds);
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(seconds.count());
    times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(nanos.count());
    if (::utimensat(AT_FDCWD, hostPath.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        return std::error_code(errno, std::generic_category());
    return {};
}

} // namespace kyv::platform
