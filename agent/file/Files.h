#pragma once

#include <string>
#include <string_view>

#include "agent/typedefs/Error.h"
#include "agent/typedefs/Result.h"

namespace kyv::agent::file {

// The agent's file helpers. Paths are full Windows path texts; failures
// come back as errors, nothing is logged.
class Files {
public:
    // Creates or truncates the file (mode 0644) and writes the bytes.
    static Error Save(const std::string& path, std::string_view data);
    // Adds the bytes at the end of the file, creating it (0644) when missing.
    static Error AppendToFile(const std::string& path, std::string_view data);
    // The raw 64-byte SHA-512 digest of the whole file.
    static Result<std::string> Hash(const std::string& path);
    // True for a file or folder; "does not exist" is no error.
    static Result<bool> Exists(const std::string& path);
    // The path and everything below it are gone; a missing path is no error.
    static Error RemoveAndCheck(const std::string& path);
    // The destination holds the source's content and mode.
    static Error CopyFile(const std::string& srcPath, const std::string& destPath);
    // True for a link or junction, a device or a pipe, not followed:
    // nothing a copy may be written through.
    static Result<bool> IsLinkOrDevice(const std::string& path);
    // The folder gets the source's content under the name as a new file of
    // its own (readable by all), written in full and renamed over the name:
    // whatever was at the name is replaced, a link as a link, never written
    // through. For a folder another account can write.
    static Error PlaceFile(const std::string& srcPath, const std::string& folderPath, const std::string& name);
};

} // namespace kyv::agent::file
