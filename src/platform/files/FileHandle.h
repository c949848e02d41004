#pragma once

#include "platform/host/HostDescriptor.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

namespace kyv::platform {

// An open file, as a handle from CreateFile is on Windows: it is closed when
// the last owner lets it go and is never inherited by a started program.
// Errors come back as the portable error codes std::filesystem uses.
class FileHandle {
public:
    enum class Access { Read, Write, ReadWrite };
    // The CreateFile dispositions.
    enum class Disposition {
        OpenExisting,    // OPEN_EXISTING
        OpenOrCreate,    // OPEN_ALWAYS
        CreateOrTruncate, // CREATE_ALWAYS
        CreateNew,       // CREATE_NEW: fails when the name exists
    };

    static constexpr std::filesystem::perms kShared = std::filesystem::perms::owner_read
        | std::filesystem::perms::owner_write | std::filesystem::perms::group_read | std::filesystem::perms::others_read;
    static constexpr std::filesystem::perms kOwnerOnly =
        std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

    struct Options {
        Access access = Access::Read;
        Disposition disposition = Disposition::OpenExisting;
        // FILE_APPEND_DATA: every write lands at the end of the file.
        bool append = false;
        // A link in the final place is refused rather than followed (what
        // FILE_FLAG_OPEN_REPARSE_POINT guards against on Windows).
        bool refuseLink = false;
        // Who may use a file this creates: on Windows the created file's
        // security descriptor (kOwnerOnly: the creating account only).
        std::filesystem::perms permissions = kShared;
        // A share mode without FILE_SHARE_DELETE: while this handle is open,
        // remove() of the file fails with a sharing violation, in every
        // process.
        bool denyDelete = false;
    };

    FileHandle() = default;

    // An invalid handle and the reason when the file cannot be opened.
    static FileHandle open(const std::filesystem::path& hostPath, const Options& options, std::error_code& error);

    // DeleteFile: 0, or the Win32 error (2 when there is no such file, 32
    // while a handle that denies deletion holds it open).
    static uint32_t remove(const std::filesystem::path& hostPath);

    bool valid() const { return m_fd.valid(); }

    // Writes all of data; on failure written says how much went out first.
    bool writeAll(const void* data, std::size_t size, std::size_t& written, std::error_code& error);
    bool writeAll(std::string_view data, std::error_code& error);

    // Up to size bytes from the current place: the count, 0 at the end of
    // the file, -1 and the reason on failure.
    int64_t read(void* buffer, std::size_t size, std::error_code& error);

    // Exactly size bytes from offset; false when fewer could be read.
    bool readAt(void* buffer, std::size_t size, int64_t offset);

    // The file's size now; empty when it cannot be read.
    std::optional<uint64_t> size() const;

    // FlushFileBuffers: what was written reaches the disk.
    void flush();

    // Closes the handle; the reason when closing reported a failure.
    std::error_code close();

private:
    friend class FolderHandle;
    explicit FileHandle(int fd) : m_fd(fd) {}
    HostDescriptor m_fd;
};

} // namespace kyv::platform
