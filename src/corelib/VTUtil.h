#pragma once

#include <string>
#include <string_view>
#include <vector>

// Small utilities of the core family.
namespace VTUtil {

// Copies one token (up to NUL, LF, a comma or white space, at most size - 1
// characters) and moves the cursor one past where it stopped.
void nextToken(const char*& cursor, char* out, size_t size);
// The 32 raw SHA-256 bytes; empty when the digest failed.
std::vector<unsigned char> calculateSHA256Raw(std::string_view bytes);
// A probe only: loads the library and frees it again.
bool canLoadLibrary(const std::string& path);
bool isDomainJoined();
// 1 to 6 (seconds added to retry waits).
int getRandomJitter();

} // namespace VTUtil
