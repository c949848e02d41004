#pragma once

#include <cstdint>
#include <string>
#include <vector>

// File-system helpers of the core family over Windows path texts. Failures
// come back as 0, false or an empty text or list; nothing raises.
namespace VTFile {

bool fileExists(const std::string& path);
// Bytes; 0 for a missing or unreadable file and for one of 2 GiB or more.
int32_t getFileSize(const std::string& path);
// Last write as a Windows file time (100 ns since 1601-01-01 UTC); 0 when unknown.
uint64_t getModificationTime(const std::string& path);
// Entry names (not paths) in the order the folder lists them.
std::vector<std::string> listFiles(const std::string& folder);
std::vector<std::string> listFolders(const std::string& folder);
// Removes the tree except names that begin with a dot; true when the folder itself went.
bool deleteFolder(const std::string& folder);
// Lower-case hexadecimal digests of a file's bytes; empty when the file
// cannot be read or the digest fails.
std::string sha512Hex(const std::string& path);
std::string md5Hex(const std::string& path);

} // namespace VTFile
