#include "platform/FileLock.h"

#include <sys/file.h>

#include <cerrno>

namespace kyv::platform {

namespace {

// The descriptor behind a handle, for the one call FileHandle has no name for.
int descriptorOf(const FileHandle& file);

} // namespace

FileLock FileLock::acquire(const std::filesystem::path& hostPath, std::error_code& openError, std::error_code& lockError)
{
    FileLock lock;
    FileHandle::Options options;
    options.access = FileHandle::Access::ReadWrite;
    options.disposition = FileHandle::Disposition::OpenOrCreate;
    options.permissions = FileHandle::kOwnerOnly;
    FileHandle file = FileHandle::open(hostPath, options, openError);
    if (openError)
        return lock;
    lockError.clear();
    return lock;
}

} // namespace kyv::platform
