#pragma once

#include "platform/files/FileHandle.h"
#include "platform/host/HostDescriptor.h"

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace kyv::platform {

// An open folder, as a handle from CreateFile with FILE_FLAG_BACKUP_SEMANTICS
// and FILE_FLAG_OPEN_REPARSE_POINT is on Windows: every entry is reached
// through it by its name alone, so a link or junction planted at the
// folder's path, or at an entry's name, is never followed. What a service
// does in a folder another account can write goes through one of these.
// Errors come back as the portable error codes std::filesystem uses.
class FolderHandle {
public:
    enum class Entry { Missing,
                       File,
                       Folder,
                       Other };

    FolderHandle() = default;

    // An existing folder; a link in its final place is refused.
    static FolderHandle open(const std::filesystem::path& hostPath, std::error_code& error);

    bool valid() const { return m_fd.valid(); }

    // What the name is in the folder, a link not followed: a link or
    // junction, a device or a pipe is Other.
    Entry entry(const std::string& name) const;
    // The names in the folder, without "." and "..".
    std::vector<std::string> names(std::error_code& error) const;

    // A folder this call makes under the name, which must be free: a name
    // taken under any form fails (file_exists), and the folder opened is
    // the caller's account's own.
    FolderHandle createFolder(const std::string& name, std::error_code& error) const;
    FolderHandle openFolder(const std::string& name, std::error_code& error) const;

    // A new file under the name, for writing: a name taken under any form
    // (a link included) fails.
    FileHandle createFile(const std::string& name, std::filesystem::perms permissions, std::error_code& error) const;
    // An existing plain file, for reading; a link, pipe or device is refused.
    FileHandle openFile(const std::string& name, std::error_code& error) const;

    // Removes a file, or a link as a link.
    std::error_code removeFile(const std::string& name) const;
    // Removes an empty folder.
    std::error_code removeEmptyFolder(const std::string& name) const;
    // Renames an entry within the folder; an entry at the new name is
    // replaced, a link there as a link, never followed.
    std::error_code rename(const std::string& from, const std::string& to) const;

private:
    explicit FolderHandle(int fd) : m_fd(fd) { }
    HostDescriptor m_fd;
};

} // namespace kyv::platform
