/*
 * Decides a file's signature status by looking up the hash of its content in the trust table.
 * verifyFile maps the Windows path to a host path, hashes that file and reads the matching record.
 * The path plays no part in the lookup, so copies with equal content get equal results.
 */
#include "platform/trust/WinTrust.h"

#include "platform/host/WinPath.h"
#include "platform/trust/TrustTables.h"

#include <openssl/evp.h>

#include <cstdio>
#include <fstream>
#include <memory>

namespace kyv::platform {

namespace {

constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS trust_records(
    sha256 TEXT PRIMARY KEY,
    subject TEXT NOT NULL,
    trusted_root INTEGER NOT NULL);
)";

} // namespace

const HostState::Tables TrustTables::kTables{"trust", kSchema};

std::string WinTrust::contentDigest(const std::string& hostPath)
{
    std::ifstream in(hostPath, std::ios::binary);
    if (!in)
        return {};
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        return {};
    char buffer[65536];
    // The last read fails when it comes up short, and gcount keeps its bytes: a file of 70000
    // bytes arrives as 65536 and then 4464.
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0)
        if (EVP_DigestUpdate(context.get(), buffer, static_cast<size_t>(in.gcount())) != 1)
            return {};
    // End of file also fails the stream, so the test is for bad, a real read error.
    if (in.bad())
        return {};
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &size) != 1)
        return {};
    std::string text;
    // Two hex digits and the NUL; the 32 digest bytes become 64 characters.
    char digits[3];
    for (unsigned int i = 0; i < size; ++i) {
        std::snprintf(digits, sizeof digits, "%02x", digest[i]);
        text += digits;
    }
    return text;
}

WinTrust::Result WinTrust::verifyFile(const std::string& windowsPath)
{
    Result result;
    const std::string digest = contentDigest(WinPath::toHost(windowsPath).string());
    // Every failure of contentDigest ends here, an unreadable file as well as a missing one.
    if (digest.empty()) {
        result.code = kFileNotFound;
        return result;
    }
    HostState::of(TrustTables::kTables).read([&](HostState::Tx& tx) {
        const auto rows = tx.query("SELECT subject, trusted_root FROM trust_records WHERE sha256 = ?", {digest});
        // Without a record the result keeps its defaults, kNoSignature and no subject.
        if (rows.empty())
            return;
        result.signerSubject = rows[0][0].value_or("");
        result.code = rows[0][1].value_or("0") != "0" ? kSuccess : kUntrustedRoot;
    });
    return result;
}

} // namespace kyv::platform
