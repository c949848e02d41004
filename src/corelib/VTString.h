#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// Text helpers of the core family. Texts are narrow UTF-8; wide text
// (16-bit units) is used only where a Windows interface asks for it.
namespace VTString {

// UTF-8 <-> UTF-16, with surrogate pairs for code points above U+FFFF.
// Malformed input raises std::range_error("bad conversion").
std::u16string toWide(std::string_view text);
std::string toUtf8(std::u16string_view text);

// Writes two lower-case digits per byte and a NUL, only when outSize is
// exactly 2 * count + 1; otherwise the buffer is left untouched.
void bytesToHex(const unsigned char* bytes, size_t count, char* out, size_t outSize);

// "0x" and eight lower-case hexadecimal digits.
std::string hresultToHexString(int32_t code);
std::string toHexString(uint32_t code);

// The delimiter must not be empty.
std::vector<std::string> split(std::string text, std::string delimiter);
std::vector<std::string> splitKeepEmpty(std::string text, std::string delimiter);
std::string join(std::vector<std::string> parts, char separator);
std::string joinSet(std::set<std::string> parts, char separator);
std::string trim(std::string_view text, std::string_view characters);

// Position of needle in haystack ignoring ASCII case, -1 when absent.
int64_t findCaseInsensitive(std::string_view needle, std::string_view haystack);
// '?' one character, '*' any run; ASCII case ignored.
bool wildcardMatch(std::string_view text, std::string_view pattern);
// Copies up to the first NUL, CR or LF, at most size - 1 characters, and a NUL.
size_t copyLine(const char* source, char* destination, size_t size);

// Local calendar time of a text in a strftime-style format; empty when the
// text does not match. A daylight-saving flag of -1 lets the time zone
// decide, 0 forces standard time and 1 summer time.
std::optional<int64_t> parseTime(std::string_view text, int daylightSaving, std::string_view format);

// SHA-256 in lower-case hexadecimal; empty when the digest failed. Neither
// input nor digest is ever logged: both often carry secrets.
std::string sha256Hex(std::string_view text);

// COM for the calling thread (multithreaded apartment); the first successful
// call in the process also runs the security set-up and returns its result.
int32_t initializeCom();
void initializeComSecurity(int32_t& result);

} // namespace VTString
