#pragma once

#include "platform/FileHandle.h"

#include <filesystem>
#include <system_error>

namespace kyv::platform {

// An exclusive lock on a file, held until the lock is let go or its program
// ends (LockFileEx on the whole file on Windows). Acquiring waits for the
// current holder, in this or another program.
class FileLock {
public:
    FileLock() = default;

    // Opens (creating, owner-only) and locks the file; not held on failure.
    static FileLock acquire(const std::filesystem::path& hostPath, std::error_code& openError,
                            std::error_code& lockError);

    bool held() const { return m_file.valid(); }
    // Lets the next holder in.
    void release() { m_file.close(); }

private:
    FileHandle m_file;
};

} // namespace kyv::platform
