/*
 * Prepares an owner-only folder by making it first and checking what is there afterwards, and
 * creates new files in which a taken name is an error. The two create calls differ only in the
 * permissions they pass to FileHandle::open.
 */
#include "platform/files/SecureFile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kyv::platform {

SecureFile::Folder SecureFile::preparePrivateFolder(const std::filesystem::path& hostPath, std::error_code& error)
{
    error.clear();
    // EEXIST is let through because the lstat below decides whether the existing entry can be
    // used.
    if (::mkdir(hostPath.c_str(), 0700) != 0 && errno != EEXIST) {
        error = std::error_code(errno, std::generic_category());
        return Folder::Failed;
    }
    struct stat info {};
    if (::lstat(hostPath.c_str(), &info) != 0) {
        error = std::error_code(errno, std::generic_category());
        return Folder::Failed;
    }
    // The error stays clear here, so callers must look at the returned value.
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
        return Folder::NotOwn;
    // 0750 & 077 leaves 050, so it is narrowed; 0700 leaves 0 and skips the chmod.
    if ((info.st_mode & 077) != 0 && ::chmod(hostPath.c_str(), 0700) != 0) {
        error = std::error_code(errno, std::generic_category());
        return Folder::Failed;
    }
    return Folder::Ready;
}

FileHandle SecureFile::createExclusive(const std::filesystem::path& hostPath, std::error_code& error)
{
    FileHandle::Options options;
    options.access = FileHandle::Access::Write;
    options.disposition = FileHandle::Disposition::CreateNew;
    options.refuseLink = true;
    options.permissions = FileHandle::kOwnerOnly;
    return FileHandle::open(hostPath, options, error);
}

} // namespace kyv::platform

namespace kyv::platform {

FileHandle SecureFile::createExclusiveProgram(const std::filesystem::path& hostPath, std::error_code& error)
{
    FileHandle::Options options;
    options.access = FileHandle::Access::Write;
    options.disposition = FileHandle::Disposition::CreateNew;
    options.refuseLink = true;
    options.permissions = std::filesystem::perms::owner_all;
    return FileHandle::open(hostPath, options, error);
}

} // namespace kyv::platform
