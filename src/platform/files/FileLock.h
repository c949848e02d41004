#pragma once

#include "platform/host/HostDescriptor.h"

#include <filesystem>
#include <system_error>

namespace kyv::platform {

// An exclusive lock on a file, held until the lock is let go or its program
// ends (LockFileEx on the whole file on Windows). Acquiring waits for the
// current holder, in this or another program.
class FileLock {
public:
    FileLock() = default;

    // Opens (creating it owner-only) and locks the file. On failure the lock
    // is not held and openError or lockError says which step failed.
    static FileLock acquire(const std::filesystem::path& hostPath, std::error_code& openError,
                            std::error_code& lockError);

    bool held() const { return m_fd.valid(); }
    // Lets the next holder in.
    void release() { m_fd.reset(); }

private:
    HostDescriptor m_fd;
};

} // namespace kyv::platform
