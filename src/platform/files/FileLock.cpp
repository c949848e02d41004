/*
 * Opens the lock file and waits in flock until it is free; the lock belongs to this one open, so a
 * second acquire in the same thread would wait forever.
 */
#include "platform/files/FileLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace kyv::platform {

FileLock FileLock::acquire(const std::filesystem::path& hostPath, std::error_code& openError, std::error_code& lockError)
{
    openError.clear();
    lockError.clear();
    FileLock lock;
    const int fd = ::open(hostPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        openError = std::error_code(errno, std::generic_category());
        return lock;
    }
    // A signal can interrupt the wait, which then starts again.
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            lockError = std::error_code(errno, std::generic_category());
            ::close(fd);
            return lock;
        }
    }
    lock.m_fd = HostDescriptor(fd);
    return lock;
}

} // namespace kyv::platform
