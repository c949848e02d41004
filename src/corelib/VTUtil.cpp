/*
 * Cuts tokens out of a C string, computes raw SHA-256 digests, and answers small questions about
 * the machine: whether a library loads and whether it is joined to a domain. The functions are
 * independent of each other, and they report failure through an empty or false result.
 */
#include "corelib/VTUtil.h"

#include "common/KYVLogger.h"
#include "platform/processes/LibraryModule.h"
#include "platform/system/SystemInfo.h"
#include "platform/host/WinPath.h"

#include <openssl/evp.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace VTUtil {

// Each call handles one separator, so "a, b" gives a, then an empty token for the space after the
// comma, then b. A null cursor gives an empty token; size 0 writes nothing and leaves the cursor
// alone.
void nextToken(const char*& cursor, char* out, size_t size)
{
    if (size == 0)
        return;
    size_t count = 0;
    if (cursor) {
        while (count + 1 < size && *cursor != '\0' && *cursor != '\n' && *cursor != ','
               && !std::isspace(static_cast<unsigned char>(*cursor)))
            out[count++] = *cursor++;
        // The cursor stays on the NUL, so calls after the end keep giving empty tokens and never
        // read past the text.
        if (*cursor != '\0')
            ++cursor;
    }
    out[count] = '\0';
}

std::vector<unsigned char> calculateSHA256Raw(std::string_view bytes)
{
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // A key or signature from a failed digest would be used as if good.
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
        KYV_LOG(LOG_ERROR, "calculateSHA256Raw: Unable to initialize sha256");
        return {};
    }
    if (EVP_DigestUpdate(context.get(), bytes.data(), bytes.size()) != 1) {
        KYV_LOG(LOG_ERROR, "calculateSHA256Raw: Unable to update sha256");
        return {};
    }
    std::vector<unsigned char> digest(32);
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1 || length != digest.size()) {
        KYV_LOG(LOG_ERROR, "calculateSHA256Raw: Unable to finalize sha256");
        return {};
    }
    return digest;
}

bool canLoadLibrary(const std::string& path)
{
    using kyv::platform::WinPath;
    // A bare library name is looked for in System32, as LoadLibrary does.
    std::string windows = WinPath::isAbsolute(path) || path.find_first_of("\\/") != std::string::npos
        ? path
        : std::string(kyv::platform::LibraryModule::kSystemFolder) + "\\" + path;
    kyv::platform::LibraryModule module(windows);
    char pointer[32];
    std::snprintf(pointer, sizeof pointer, "%p", module.handle());
    KYV_LOG(LOG_DEBUG, std::string("LoadLibrary result pointer is ") + pointer);
    return module.handle() != nullptr;
}

bool isDomainJoined()
{
    auto status = kyv::platform::SystemInfo::joinStatus();
    if (!status) {
        KYV_LOG(LOG_WARN, "NetGetJoinInformation failed: " + std::to_string(50 /* ERROR_NOT_SUPPORTED */));
        return false;
    }
    // Any other status gives false without a log line.
    return *status == 3;
}

int getRandomJitter()
{
    // The remainder is 0 to 5, so a rand() of 17 gives 5 and the result is 6.
    return std::rand() % 6 + 1;
}

} // namespace VTUtil
