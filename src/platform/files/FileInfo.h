#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <system_error>

namespace kyv::platform {

// What GetFileAttributesEx tells of a file or folder (a link is followed),
// and SetFileTime for its last write. Errors are the portable codes
// std::filesystem uses (no_such_file_or_directory for a missing name).
class FileInfo {
public:
    struct Attributes {
        uint64_t size = 0;
        // The file's number on its volume (the file index): a file put in
        // its place by a rename has another.
        uint64_t index = 0;
        std::chrono::system_clock::time_point lastWrite;
        std::filesystem::perms permissions = std::filesystem::perms::none;
        bool directory = false;
    };

    static std::error_code query(const std::filesystem::path& hostPath, Attributes& out);

    // Sets last access and last write of the entry itself (never a link's target).
    static std::error_code setLastWrite(const std::filesystem::path& hostPath,
                                        std::chrono::system_clock::time_point when);
};

} // namespace kyv::platform
