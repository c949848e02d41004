#pragma once

#include <cstdint>
#include <string>

namespace kyv::platform {

// Authenticode verification of a file, as WinVerifyTrust with the generic
// verify action and no user interface answers it, plus the subject of the
// signer's certificate. On the stand-in a file is signed when the host state
// holds a record for its content's SHA-256, so a file changed after signing
// reads as unsigned.
class WinTrust {
public:
    // WinVerifyTrust's results, as the 32-bit values Windows returns.
    static constexpr int32_t kSuccess = 0;
    static constexpr int32_t kNoSignature = static_cast<int32_t>(0x800B0100u); // TRUST_E_NOSIGNATURE
    static constexpr int32_t kUntrustedRoot = static_cast<int32_t>(0x800B0109u); // CERT_E_UNTRUSTEDROOT
    static constexpr int32_t kFileNotFound = static_cast<int32_t>(0x80070002u); // HRESULT of ERROR_FILE_NOT_FOUND

    struct Result {
        int32_t code = kNoSignature;
        // Empty unless the file carries a signature.
        std::string signerSubject;
    };

    static Result verifyFile(const std::string& windowsPath);
    // The SHA-256 of the content, lower-case hex; empty when unreadable.
    static std::string contentDigest(const std::string& hostPath);
};

} // namespace kyv::platform
