/*
 * Encrypts or decrypts one whole buffer per call with a CbcCipher built afresh from the key, so no
 * cipher object is shared between calls.
 */
#include "common/KYVLogger.h"

#include "common/CbcCipher.h"

#include <stdexcept>

void KYVLogger::encrypt(const SecureString& key, const SecureString& iv, const SecureString& plaintext,
                        SecureString& output)
{
    CbcCipher(key).encrypt(iv, plaintext.data(), plaintext.size(), output);
    // Only whole blocks pass: 32 bytes do, 33 throw.
    if (output.size() % 16 != 0)
        throw std::runtime_error("AES-256-CBC produced a partial block");
}

void KYVLogger::decrypt(const SecureString& key, const SecureString& iv, const SecureString& ciphertext,
                        SecureString& output)
{
    CbcCipher(key).decrypt(iv, ciphertext.data(), ciphertext.size(), output);
}
