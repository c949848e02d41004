#include "common/KYVLogger.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

namespace {

[[noreturn]] void throwCipherError()
{
    unsigned long code = 0;
    unsigned long last = 0;
    while ((code = ERR_get_error()) != 0)
        last = code;
    char text[256] = "cipher operation failed";
    if (last != 0)
        ERR_error_string_n(last, text, sizeof text);
    throw std::runtime_error(text);
}

void runCipher(bool encrypting, const SecureString& key, const SecureString& iv, const SecureString& input,
               SecureString& output)
{
    if (key.size() != 32 || iv.size() != 16)
        throw std::runtime_error("AES-256-CBC needs a 32-byte key and a 16-byte IV");
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                         &EVP_CIPHER_CTX_free);
    if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data(), encrypting ? 1 : 0) != 1)
        throwCipherError();
    output.wipe();
    output.resize(input.size() + 16);
    int produced = 0;
    int finalBytes = 0;
    if (EVP_CipherUpdate(ctx.get(), output.data(), &produced, input.data(), static_cast<int>(input.size())) != 1
        || EVP_CipherFinal_ex(ctx.get(), output.data() + produced, &finalBytes) != 1) {
        output.wipe();
        throwCipherError();
    }
    output.resize(static_cast<size_t>(produced + finalBytes));
}

} // namespace

void KYVLogger::encrypt(const SecureString& key, const SecureString& iv, const SecureString& plaintext,
                        SecureString& output)
{
    runCipher(true, key, iv, plaintext, output);
    if (output.size() % 16 != 0)
        throw std::runtime_error("AES-256-CBC produced a partial block");
}

void KYVLogger::decrypt(const SecureString& key, const SecureString& iv, const SecureString& ciphertext,
                        SecureString& output)
{
    runCipher(false, key, iv, ciphertext, output);
}
