#pragma once

#include <filesystem>
#include <string>
#include <vector>

// Writes a zip archive of files and folders with libzip: entries are named
// with forward slashes, a folder brings its whole tree under its own name.
class ZipWriter {
public:
    // Empty on success, else why the archive could not be written (the
    // partial archive is removed).
    static std::string write(const std::filesystem::path& archive,
                             const std::vector<std::filesystem::path>& sources);
};
