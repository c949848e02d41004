/*
 * Derives a per-device secret from the UDID and a shared setting, then uses it in two ways: as hex
 * text for authorization and as the AES key for data handed to the old agent. Both paths go
 * through calculateSecret, and both wipe the raw secret once it has been used. Nothing is kept
 * between calls, so each one reads the setting again and reports its failure through the Result.
 */
#include "agent/components/sentrelliaison/BridgeSecrets.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "agent/file/Encoding.h"
#include "agent/logger/Logger.h"
#include "platform/registry/ProtectedSettings.h"

namespace kyv::agent::sentrelliaison {

namespace {

// These deleters let the functions below return early at any failed step without leaking the
// OpenSSL context.
struct CipherFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct DigestFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

constexpr std::size_t kConstantSize = 32;
constexpr std::size_t kIVSize = 16;

} // namespace

Result<std::string> BridgeSecrets::calculateSecret(const std::string& udid)
{
    auto shared = platform::ProtectedSettings::get(kSharedConstantSetting);
    if (!shared || shared->size() != kConstantSize)
        return {{}, Error::make("calculateSecret: the shared constant setting is missing or not 32 bytes")};
    std::string digest(32, '\0');
    std::unique_ptr<EVP_MD_CTX, DigestFree> md(EVP_MD_CTX_new());
    unsigned int length = 0;
    // The && chain stops at the first failing step. The UDID must go in before the constant, since
    // the other order gives a different digest and the two sides would no longer agree.
    bool ok = md && EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr)
        && EVP_DigestUpdate(md.get(), udid.data(), udid.size())
        && EVP_DigestUpdate(md.get(), shared->data(), shared->size())
        && EVP_DigestFinal_ex(md.get(), reinterpret_cast<unsigned char*>(digest.data()), &length) && length == 32;
    // Wiped before ok is tested, so that the failure path clears the constant as well.
    // OPENSSL_cleanse is used because a plain memset on a buffer about to die may be optimized
    // away.
    OPENSSL_cleanse(shared->data(), shared->size());
    if (!ok) return {{}, Error::make("calculateSecret: Failed to write to hasher")};
    return {digest, {}};
}

Result<std::string> BridgeSecrets::createAuthValue(const std::string& udid)
{
    auto secret = calculateSecret(udid);
    if (secret.err) return {{}, Error::make("setupSecrects: failed to calculate secret: " + secret.err.text(), secret.err)};
    std::string hex = file::Encoding::HexEncode(secret.value);
    OPENSSL_cleanse(secret.value.data(), secret.value.size());
    return {hex, {}};
}

Result<std::string> BridgeSecrets::encryptForOldAgent(const std::string& key, const std::string& iv,
                                                      const std::string& plainData)
{
    std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
    // EVP takes key and IV as bare pointers and reads 32 and 16 bytes from them, so both lengths
    // must be checked before the init call.
    if (!ctx || key.size() != 32 || iv.size() != kIVSize
        || !EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr,
                               reinterpret_cast<const unsigned char*>(key.data()),
                               reinterpret_cast<const unsigned char*>(iv.data()))) {
        Error err = Error::make("crypto/aes: invalid key size " + std::to_string(key.size()));
        logger::error("encryptForOldAgent: Failed to create cipher", {{"error", err}});
        return {{}, err};
    }
    // EVP pads with PKCS#7: a whole block when the text fills its last block.
    std::string out = iv;
    // Room for the IV, the text and up to one block of padding. For 20 bytes of text that is 16 +
    // 20 + 16 = 52; Update writes 16 and Final 16, and the resize below cuts the result to 48.
    out.resize(kIVSize + plainData.size() + 16);
    auto* dst = reinterpret_cast<unsigned char*>(out.data()) + kIVSize;
    int written = 0;
    int last = 0;
    if (!EVP_EncryptUpdate(ctx.get(), dst, &written, reinterpret_cast<const unsigned char*>(plainData.data()),
                           static_cast<int>(plainData.size()))
        || !EVP_EncryptFinal_ex(ctx.get(), dst + written, &last))
        return {{}, Error::make("encryptForOldAgent: encryption failed")};
    out.resize(kIVSize + static_cast<std::size_t>(written + last));
    return {out, {}};
}

Result<std::string> BridgeSecrets::encryptAndEncodeForOldAgent(const std::string& udid, const std::string& plainData)
{
    // The key is the same for every message of a device, so a new IV each time is what makes equal
    // texts encrypt differently. It need not be secret and travels in front of the ciphertext.
    std::string iv(kIVSize, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(iv.data()), static_cast<int>(iv.size())) != 1)
        return {{}, Error::make("encryptAndEncodeForOldAgent: Failed to read random bytes: RAND_bytes failed")};
    auto secret = calculateSecret(udid);
    if (secret.err)
        return {{}, Error::make("encryptAndEncodeForOldAgent: Failed to calculate secret: " + secret.err.text(), secret.err)};
    auto sealed = encryptForOldAgent(secret.value, iv, plainData);
    // Comes before the error test, so the key is wiped whether or not the encryption worked.
    OPENSSL_cleanse(secret.value.data(), secret.value.size());
    if (sealed.err)
        return {{}, Error::make("encryptAndEncodeForOldAgent: Failed to encrypt secret: " + sealed.err.text(), sealed.err)};
    std::string text = file::Encoding::Base64Encode(sealed.value);
    return {text, {}};
}

std::string BridgeSecrets::mendLineFeeds(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The bounds test leaves a lone backslash at the end of the text unchanged. The four
        // characters a, backslash, n, b become three; other escapes are copied as they are.
        if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
            out += '\n';
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

bool BridgeSecrets::sameSecret(const std::string& expected, const std::string& given)
{
    // An empty expected value matches nothing, not even an empty given one, so a secret that was
    // never set cannot be met. The sizes must be equal first, because CRYPTO_memcmp reads that
    // many bytes from both.
    return !expected.empty() && expected.size() == given.size()
        && CRYPTO_memcmp(expected.data(), given.data(), expected.size()) == 0;
}

} // namespace kyv::agent::sentrelliaison
