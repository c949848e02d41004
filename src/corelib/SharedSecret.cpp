#include "corelib/SharedSecret.h"

#include "common/KYVLogger.h"
#include "common/SecureString.h"
#include "corelib/Base64.h"
#include "corelib/KYVConstants.h"
#include "corelib/VTUtil.h"

#include <openssl/crypto.h>

#include <exception>
#include <vector>

std::string SharedSecret::unwrap(const std::string& udid, const std::string& wrapped)
{
    if (udid.empty())
        return {};
    SecureString decoded(decodeBase64(wrapped));
    if (decoded.size() <= 16)
        return {};
    std::vector<unsigned char> digest = VTUtil::calculateSHA256Raw(udid + KYVConstants::sharedConstant());
    if (digest.size() != 32)
        return {};
    SecureString key(digest.begin(), digest.end());
    OPENSSL_cleanse(digest.data(), digest.size());
    SecureString iv(decoded.begin(), decoded.begin() + 16);
    SecureString ciphertext(decoded.begin() + 16, decoded.end());
    SecureString plain;
    try {
        KYVLogger::decrypt(key, iv, ciphertext, plain);
    } catch (const std::exception&) {
        return {};
    }
    std::string text(plain.begin(), plain.end());
    text = text.substr(0, text.find('\0'));
    // The format has no check of its own: under another device's key about
    // one ciphertext in 256 still ends in valid padding, and its garbage
    // would be taken for a CA. What the agent wraps is a PEM certificate.
    const size_t begin = text.find(kPemBegin);
    if (begin == std::string::npos || text.find(kPemEnd, begin) == std::string::npos) {
        OPENSSL_cleanse(text.data(), text.size());
        return {};
    }
    return text;
}
