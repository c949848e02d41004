/*
 * Converts, searches, splits and hashes text for the core family and prepares COM for a thread.
 * Both split functions share one loop, both hex-code functions one formatter, and the SHA-256
 * helper prints its digest through bytesToHex. The text helpers keep no state between calls; the
 * only process-wide state is the once flag in initializeCom, which ties the security set-up to the
 * first thread whose COM start succeeds.
 */
#include "corelib/VTString.h"

#include "common/KYVLogger.h"
#include "common/Utf16.h"
#include "platform/system/Com.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace VTString {

namespace {

char lower(char c)
{
    // std::tolower is defined only for EOF and unsigned char values, so a negative char, as in a
    // UTF-8 sequence, must be cast first.
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

std::string hex8(uint32_t value)
{
    char buffer[11];
    std::snprintf(buffer, sizeof buffer, "0x%08x", value);
    return buffer;
}

// Cuts at each delimiter: "a,,b" gives a, an empty part and b with keepEmpty, but a and b without.
// Empty text gives no parts, and nothing is added after a delimiter that ends the text.
std::vector<std::string> splitText(std::string text, const std::string& delimiter, bool keepEmpty)
{
    std::vector<std::string> out;
    std::string_view rest(text);
    while (!rest.empty()) {
        size_t at = rest.find(delimiter);
        if (at == std::string_view::npos) {
            out.emplace_back(rest);
            break;
        }
        if (keepEmpty || at > 0)
            out.emplace_back(rest.substr(0, at));
        // An empty delimiter would be found at 0 and remove nothing, so the loop would never end.
        rest.remove_prefix(at + delimiter.size());
    }
    return out;
}

} // namespace

std::u16string toWide(std::string_view text)
{
    return Utf16::fromUtf8(text);
}

std::string toUtf8(std::u16string_view text)
{
    return Utf16::toUtf8(text);
}

void bytesToHex(const unsigned char* bytes, size_t count, char* out, size_t outSize)
{
    if (!out || outSize != count * 2 + 1)
        return;
    std::fill(out, out + outSize, '\0');
    static constexpr char kDigits[] = "0123456789abcdef";
    for (size_t i = 0; i < count; ++i) {
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 0xF];
    }
}

std::string hresultToHexString(int32_t code)
{
    return hex8(static_cast<uint32_t>(code));
}

std::string toHexString(uint32_t code)
{
    return hex8(code);
}

std::vector<std::string> split(std::string text, std::string delimiter)
{
    return splitText(std::move(text), delimiter, false);
}

std::vector<std::string> splitKeepEmpty(std::string text, std::string delimiter)
{
    return splitText(std::move(text), delimiter, true);
}

std::string join(std::vector<std::string> parts, char separator)
{
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0)
            out.push_back(separator);
        out += parts[i];
    }
    return out;
}

std::string joinSet(std::set<std::string> parts, char separator)
{
    return join(std::vector<std::string>(parts.begin(), parts.end()), separator);
}

std::string trim(std::string_view text, std::string_view characters)
{
    std::array<bool, 256> marked{};
    for (char c : characters)
        marked[static_cast<unsigned char>(c)] = true;
    auto isKept = [&](char c) { return !marked[static_cast<unsigned char>(c)]; };
    auto first = std::find_if(text.begin(), text.end(), isKept);
    if (first == text.end())
        return {};
    // base() of the reverse hit points one past the last kept character, which is the end the
    // range needs.
    auto last = std::find_if(text.rbegin(), text.rend(), isKept).base();
    return std::string(first, last);
}

int64_t findCaseInsensitive(std::string_view needle, std::string_view haystack)
{
    if (needle.size() > haystack.size())
        return -1;
    auto found = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(),
                             [](char a, char b) { return lower(a) == lower(b); });
    // An empty needle is found at 0 even in an empty haystack, where the hit equals end(); hence
    // the second test.
    return found == haystack.end() && !needle.empty() ? -1 : found - haystack.begin();
}

// Greedy match that remembers only the latest star. On a mismatch the star takes one more
// character and matching resumes behind it: for "abcbd" and "a*bd" the first b fits, c does not
// fit d, so the star grows to "bc" and "bd" then matches.
bool wildcardMatch(std::string_view text, std::string_view pattern)
{
    size_t t = 0, p = 0;
    size_t starPattern = std::string_view::npos, starText = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            starPattern = p++;
            starText = t;
        } else if (p < pattern.size() && (pattern[p] == '?' || lower(pattern[p]) == lower(text[t]))) {
            ++p;
            ++t;
        } else if (starPattern != std::string_view::npos) {
            p = starPattern + 1;
            t = ++starText;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

size_t copyLine(const char* source, char* destination, size_t size)
{
    if (size == 0)
        return 0;
    size_t count = 0;
    while (source && count + 1 < size && source[count] != '\0' && source[count] != '\r' && source[count] != '\n') {
        destination[count] = source[count];
        ++count;
    }
    destination[count] = '\0';
    return count;
}

std::optional<int64_t> parseTime(std::string_view text, int daylightSaving, std::string_view format)
{
    std::tm broken{};
    std::string input(text);
    std::string pattern(format);
    if (!::strptime(input.c_str(), pattern.c_str(), &broken))
        return std::nullopt;
    broken.tm_isdst = daylightSaving;
    std::time_t seconds = std::mktime(&broken);
    // -1 is mktime's failure value but also the real second before the epoch, so it is accepted
    // when the year is 1969 (tm_year 69).
    if (seconds == static_cast<std::time_t>(-1) && broken.tm_year != 69)
        return std::nullopt;
    return static_cast<int64_t>(seconds);
}

std::string sha256Hex(std::string_view text)
{
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        KYV_LOG(LOG_ERROR, "Unable to initialize sha256 algorithm");
        return {};
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestUpdate(context.get(), text.data(), text.size()) != 1
        || EVP_DigestFinal_ex(context.get(), digest, &length) != 1 || length != 32)
        return {};
    char hex[65];
    // 65 is exactly 2 * 32 + 1; with any other size bytesToHex would write nothing and hex would
    // stay uninitialised.
    bytesToHex(digest, length, hex, sizeof hex);
    return hex;
}

int32_t initializeCom()
{
    using kyv::platform::Com;
    int32_t result = Com::initialize(Com::Apartment::Multithreaded);
    if (result < 0) {
        KYV_LOG(LOG_WARN, "CoInitializeEx failed: " + toHexString(static_cast<uint32_t>(result)));
        return result;
    }
    static std::once_flag securityOnce;
    // The lambda holds result by reference, so a failed set-up replaces the value returned below.
    // Later calls skip it and return their own initialize result.
    std::call_once(securityOnce, [&] { initializeComSecurity(result); });
    return result;
}

void initializeComSecurity(int32_t& result)
{
    using kyv::platform::Com;
    result = Com::initializeSecurity();
    if (result < 0) {
        KYV_LOG(LOG_WARN, "CoInitializeSecuruty failed: " + toHexString(static_cast<uint32_t>(result)));
        // Undoes the initialize made by initializeCom, so a caller who gets a negative result has
        // nothing of that call to balance.
        Com::uninitialize();
    }
}

} // namespace VTString
