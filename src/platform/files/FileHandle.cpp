/*
 * Gives Windows file semantics on top of POSIX descriptors. Options become open flags, and a
 * handle that denies deletion also takes a lock on one agreed byte, which remove() tests before it
 * unlinks. The protection is thus a convention between open() and remove(): a plain unlink
 * elsewhere does not see it.
 */
#include "platform/files/FileHandle.h"

#include "platform/host/Win32Error.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

namespace kyv::platform {

namespace {

// Call it straight after the failed call, before anything else can change errno.
std::error_code lastError()
{
    return std::error_code(errno, std::generic_category());
}

// A handle that denies deletion holds an open-file-description lock on this
// byte, far past any content; such locks are seen by every process, and
// vanish with the handle, also when its program dies.
constexpr off_t kDeleteGuard = std::numeric_limits<off_t>::max() - 1;

struct flock deleteGuard(short type)
{
    // The zeroed fields matter: open-file-description locks require l_pid to be 0.
    struct flock guard { };
    guard.l_type = type;
    guard.l_whence = SEEK_SET;
    // Start plus length comes to exactly the largest off_t, so the range does not overflow.
    guard.l_start = kDeleteGuard;
    guard.l_len = 1;
    return guard;
}

int openFlags(const FileHandle::Options& options)
{
    int flags = O_CLOEXEC;
    switch (options.access) {
    case FileHandle::Access::Read: flags |= O_RDONLY; break;
    case FileHandle::Access::Write: flags |= O_WRONLY; break;
    case FileHandle::Access::ReadWrite: flags |= O_RDWR; break;
    }
    switch (options.disposition) {
    case FileHandle::Disposition::OpenExisting: break;
    case FileHandle::Disposition::OpenOrCreate: flags |= O_CREAT; break;
    case FileHandle::Disposition::CreateOrTruncate: flags |= O_CREAT | O_TRUNC; break;
    case FileHandle::Disposition::CreateNew: flags |= O_CREAT | O_EXCL; break;
    }
    if (options.append)
        flags |= O_APPEND;
    // Guards the last path component only; links in the folders above are still followed.
    if (options.refuseLink)
        flags |= O_NOFOLLOW;
    return flags;
}

} // namespace

FileHandle FileHandle::open(const std::filesystem::path& hostPath, const Options& options, std::error_code& error)
{
    // Used only when the file is created, and the process umask still takes bits away.
    const mode_t mode = static_cast<mode_t>(options.permissions & std::filesystem::perms::mask);
    const int fd = ::open(hostPath.c_str(), openFlags(options), mode);
    error = fd < 0 ? lastError() : std::error_code();
    FileHandle handle(fd);
    if (fd >= 0 && options.denyDelete) {
        // A read lock needs a descriptor open for reading and a write lock one open for writing,
        // so write-only access takes the write lock. Read locks of several handles coexist.
        struct flock guard = deleteGuard(options.access == Access::Write ? F_WRLCK : F_RDLCK);
        if (::fcntl(fd, F_OFD_SETLK, &guard) != 0) {
            error = lastError();
            return FileHandle();
        }
    }
    return handle;
}

uint32_t FileHandle::remove(const std::filesystem::path& hostPath)
{
    // O_NONBLOCK keeps a FIFO from waiting for a writer. A link or unreadable file fails to open
    // and goes straight to unlink, which removes a link itself, not its target.
    const int fd = ::open(hostPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd >= 0) {
        // Asking for a write lock conflicts with both kinds of guard. The kernel sets l_type to
        // F_UNLCK when nothing is in the way.
        struct flock guard = deleteGuard(F_WRLCK);
        const int asked = ::fcntl(fd, F_OFD_GETLK, &guard);
        ::close(fd);
        if (asked == 0 && guard.l_type != F_UNLCK)
            return Win32Error::kSharingViolation;
    }
    if (::unlink(hostPath.c_str()) == 0)
        return Win32Error::kSuccess;
    switch (errno) {
    case ENOENT:
        return Win32Error::kFileNotFound;
    case ENOTDIR:
        return Win32Error::kPathNotFound;
    case EISDIR:
    case EACCES:
    case EPERM:
        return Win32Error::kAccessDenied;
    default:
        return Win32Error::kInvalidParameter;
    }
}

bool FileHandle::writeAll(const void* data, std::size_t size, std::size_t& written, std::error_code& error)
{
    const char* bytes = static_cast<const char*>(data);
    written = 0;
    while (written < size) {
        const ssize_t n = ::write(m_fd.get(), bytes + written, size - written);
        if (n < 0 && errno == EINTR)
            continue;
        // A write of 0 bytes counts as an error, since retrying it could loop forever.
        if (n <= 0) {
            error = n == 0 ? std::make_error_code(std::errc::io_error) : lastError();
            return false;
        }
        written += static_cast<std::size_t>(n);
    }
    return true;
}

bool FileHandle::writeAll(std::string_view data, std::error_code& error)
{
    std::size_t written = 0;
    return writeAll(data.data(), data.size(), written, error);
}

int64_t FileHandle::read(void* buffer, std::size_t size, std::error_code& error)
{
    return m_fd.read(buffer, size, error);
}

// pread leaves the place that read() continues from unchanged.
bool FileHandle::readAt(void* buffer, std::size_t size, int64_t offset)
{
    return ::pread(m_fd.get(), buffer, size, offset) == static_cast<ssize_t>(size);
}

std::optional<uint64_t> FileHandle::size() const
{
    struct stat info {};
    if (::fstat(m_fd.get(), &info) != 0)
        return std::nullopt;
    return static_cast<uint64_t>(info.st_size);
}

void FileHandle::flush()
{
    if (m_fd.valid())
        ::fsync(m_fd.get());
}

std::error_code FileHandle::close()
{
    return m_fd.reset() ? std::error_code() : lastError();
}

} // namespace kyv::platform
