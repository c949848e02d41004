/*
 * Turns an uninstall key into a salted PBKDF2 text and checks a key against such a text. hash()
 * joins the prefix, the iteration count, the salt and the digest with '$'; matches() splits that
 * layout, derives a digest from the offered key with the stored count and salt, and compares the
 * two. Both go through derive(), so a change there makes digests already stored stop matching.
 */
#include "core/sync/UninstallKey.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstdio>
#include <vector>

namespace {

constexpr const char* kPrefix = "pbkdf2-sha256$";
// Written into the stored text, so a new count applies to new hashes while old ones still verify
// with their own. It must stay within seven digits, the most matches() accepts.
constexpr int kIterations = 100000;
constexpr size_t kSaltBytes = 16;
constexpr size_t kDigestBytes = 32;

std::string toHex(const unsigned char* data, size_t length)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < length; ++i) {
        text += kDigits[data[i] >> 4];
        text += kDigits[data[i] & 0xf];
    }
    return text;
}

// False for an odd length or an unreadable pair, possibly with bytes partly filled. Empty text
// succeeds with no bytes.
bool fromHex(const std::string& text, std::vector<unsigned char>& bytes)
{
    if (text.size() % 2 != 0)
        return false;
    bytes.clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        unsigned value = 0;
        if (std::sscanf(text.substr(i, 2).c_str(), "%2x", &value) != 1)
            return false;
        bytes.push_back(static_cast<unsigned char>(value));
    }
    return true;
}

bool derive(const std::string& key, const std::vector<unsigned char>& salt, int iterations,
            std::array<unsigned char, kDigestBytes>& digest)
{
    return PKCS5_PBKDF2_HMAC(key.data(), static_cast<int>(key.size()), salt.data(), static_cast<int>(salt.size()),
                             iterations, EVP_sha256(), static_cast<int>(digest.size()), digest.data()) == 1;
}

} // namespace

std::string UninstallKey::hash(const std::string& key)
{
    if (key.empty())
        return "";
    std::vector<unsigned char> salt(kSaltBytes);
    std::array<unsigned char, kDigestBytes> digest{};
    // derive() runs only once RAND_bytes has filled the salt.
    if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1 || !derive(key, salt, kIterations, digest))
        return "";
    return std::string(kPrefix) + std::to_string(kIterations) + "$" + toHex(salt.data(), salt.size()) + "$" + toHex(digest.data(), digest.size());
}

bool UninstallKey::matches(const std::string& stored, const std::string& key)
{
    const std::string prefix = kPrefix;
    // Without the prefix the value is compared as clear text. The lengths are compared first
    // because CRYPTO_memcmp reads key.size() bytes from both sides.
    if (stored.compare(0, prefix.size(), prefix) != 0)
        return stored.size() == key.size() && CRYPTO_memcmp(stored.data(), key.data(), key.size()) == 0;
    const size_t saltAt = stored.find('$', prefix.size());
    // With a count of 100000 the 14-character prefix puts saltAt at 20, and 32 hex digits of salt
    // put digestAt at 53. The npos test matters: npos + 1 is 0, and the search would find the
    // prefix's own '$'.
    const size_t digestAt = saltAt == std::string::npos ? std::string::npos : stored.find('$', saltAt + 1);
    if (digestAt == std::string::npos)
        return false;
    const std::string iterationsText = stored.substr(prefix.size(), saltAt - prefix.size());
    // Digits only and at most 9999999, so std::stoi below cannot throw.
    if (iterationsText.empty() || iterationsText.find_first_not_of("0123456789") != std::string::npos || iterationsText.size() > 7)
        return false;
    std::vector<unsigned char> salt;
    std::vector<unsigned char> expected;
    if (!fromHex(stored.substr(saltAt + 1, digestAt - saltAt - 1), salt) || !fromHex(stored.substr(digestAt + 1), expected) || expected.size() != kDigestBytes)
        return false;
    std::array<unsigned char, kDigestBytes> digest{};
    if (!derive(key, salt, std::stoi(iterationsText), digest))
        return false;
    return CRYPTO_memcmp(digest.data(), expected.data(), kDigestBytes) == 0;
}
