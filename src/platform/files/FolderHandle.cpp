/*
 * Wraps one open folder descriptor and does all work on entries relative to it with the *at calls,
 * so renaming or replacing the folder's path later doesn't redirect a call. FolderHandle::open
 * starts from a path; openFolder and createFolder go down one level from a handle already held.
 * Each method that takes an entry name first passes it through plainName, since openat with a
 * slash or ".." would leave the folder. Failures are reported from errno as generic error codes,
 * and a name that isn't plain as invalid_argument.
 */
#include "platform/files/FolderHandle.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kyv::platform {

namespace {

std::error_code lastError()
{
    // Must run directly after the failed call, because a later library call may overwrite errno.
    return std::error_code(errno, std::generic_category());
}

// O_DIRECTORY makes the open fail on anything but a folder, and O_NOFOLLOW refuses a link in the
// last component only.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// A name is one entry of the folder: never a path that leads out of it.
bool plainName(const std::string& name)
{
    // A zero byte is refused because c_str() would end there: "a\0b" would be checked as one name
    // and opened as "a".
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
        name.find('\0') == std::string::npos;
}

} // namespace

FolderHandle FolderHandle::open(const std::filesystem::path& hostPath, std::error_code& error)
{
    const int fd = ::open(hostPath.c_str(), kFolderFlags);
    error = fd < 0 ? lastError() : std::error_code();
    return FolderHandle(fd);
}

FolderHandle::Entry FolderHandle::entry(const std::string& name) const
{
    struct stat info { };
    if (!plainName(name))
        return Entry::Other;
    // Only ENOENT counts as Missing. Any other failure, such as a denied search, gives Other, so a
    // caller doesn't take the name for free.
    if (::fstatat(m_fd.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? Entry::Missing : Entry::Other;
    if (S_ISREG(info.st_mode))
        return Entry::File;
    return S_ISDIR(info.st_mode) ? Entry::Folder : Entry::Other;
}

std::vector<std::string> FolderHandle::names(std::error_code& error) const
{
    std::vector<std::string> out;
    // The listing gets a descriptor of its own: closing it leaves this one.
    const int copy = ::openat(m_fd.get(), ".", kFolderFlags);
    // On success the listing owns the copy and closedir closes it; on failure the copy is still
    // ours to close.
    DIR* listing = copy < 0 ? nullptr : ::fdopendir(copy);
    if (!listing) {
        // Stored before close(), which could change errno.
        error = lastError();
        if (copy >= 0)
            ::close(copy);
        return out;
    }
    error.clear();
    while (const dirent* found = ::readdir(listing)) {
        const std::string name = found->d_name;
        if (name != "." && name != "..")
            out.push_back(name);
    }
    ::closedir(listing);
    return out;
}

FolderHandle FolderHandle::createFolder(const std::string& name, std::error_code& error) const
{
    if (!plainName(name)) {
        error = std::make_error_code(std::errc::invalid_argument);
        return FolderHandle();
    }
    // mkdirat fails with EEXIST for any entry at the name, even a dangling link. The process umask
    // can narrow 0755 further.
    if (::mkdirat(m_fd.get(), name.c_str(), 0755) != 0) {
        error = lastError();
        return FolderHandle();
    }
    // mkdirat returns no descriptor, so the folder has to be opened by name in a second step; the
    // owner check below covers the gap between the two.
    FolderHandle made = openFolder(name, error);
    struct stat info { };
    // Replaced between its making and its opening: not the folder made.
    if (made.valid() && (::fstat(made.m_fd.get(), &info) != 0 || info.st_uid != ::geteuid())) {
        error = std::make_error_code(std::errc::file_exists);
        return FolderHandle();
    }
    return made;
}

FolderHandle FolderHandle::openFolder(const std::string& name, std::error_code& error) const
{
    if (!plainName(name)) {
        error = std::make_error_code(std::errc::invalid_argument);
        return FolderHandle();
    }
    const int fd = ::openat(m_fd.get(), name.c_str(), kFolderFlags);
    error = fd < 0 ? lastError() : std::error_code();
    return FolderHandle(fd);
}

FileHandle FolderHandle::createFile(const std::string& name, std::filesystem::perms permissions,
                                    std::error_code& error) const
{
    if (!plainName(name)) {
        error = std::make_error_code(std::errc::invalid_argument);
        return FileHandle();
    }
    // Keeps the permission bits and drops the library's marker values, such as perms::unknown,
    // before the cast. The umask still applies to the result.
    const mode_t mode = static_cast<mode_t>(permissions & std::filesystem::perms::mask);
    const int fd = ::openat(m_fd.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    error = fd < 0 ? lastError() : std::error_code();
    return FileHandle(fd);
}

FileHandle FolderHandle::openFile(const std::string& name, std::error_code& error) const
{
    if (!plainName(name)) {
        error = std::make_error_code(std::errc::invalid_argument);
        return FileHandle();
    }
    // Not blocking on a pipe planted under the name.
    const int fd = ::openat(m_fd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        error = lastError();
        return FileHandle();
    }
    FileHandle file(fd);
    struct stat info { };
    // Checks the descriptor, not the name, so the type belongs to the very object opened even if
    // the name has changed since.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        error = std::make_error_code(std::errc::not_supported);
        return FileHandle();
    }
    error.clear();
    return file;
}

std::error_code FolderHandle::removeFile(const std::string& name) const
{
    if (!plainName(name))
        return std::make_error_code(std::errc::invalid_argument);
    return ::unlinkat(m_fd.get(), name.c_str(), 0) == 0 ? std::error_code() : lastError();
}

std::error_code FolderHandle::removeEmptyFolder(const std::string& name) const
{
    if (!plainName(name))
        return std::make_error_code(std::errc::invalid_argument);
    // AT_REMOVEDIR gives rmdir behaviour: a folder with entries, a plain file or a link makes the
    // call fail.
    return ::unlinkat(m_fd.get(), name.c_str(), AT_REMOVEDIR) == 0 ? std::error_code() : lastError();
}

std::error_code FolderHandle::rename(const std::string& from, const std::string& to) const
{
    if (!plainName(from) || !plainName(to))
        return std::make_error_code(std::errc::invalid_argument);
    return ::renameat(m_fd.get(), from.c_str(), m_fd.get(), to.c_str()) == 0 ? std::error_code() : lastError();
}

} // namespace kyv::platform
