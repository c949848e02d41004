#pragma once

#include "common/SecureString.h"

#include <openssl/evp.h>

#include <cstddef>

// AES-256-CBC with PKCS#7 padding over one cipher context kept for many
// operations: a new IV costs nothing more, so a steady writer pays only for
// the cipher's own work. Failures throw std::runtime_error with the cipher
// library's last error line.
class CbcCipher {
public:
    explicit CbcCipher(const SecureString& key);
    ~CbcCipher();
    CbcCipher(const CbcCipher&) = delete;
    CbcCipher& operator=(const CbcCipher&) = delete;

    // A run of input bytes.
    struct Bytes {
        const unsigned char* data;
        size_t size;
    };

    // One whole operation from iv over the input (for encrypt, the pieces
    // one after the other); output is resized to the bytes produced.
    void encrypt(const SecureString& iv, const unsigned char* input, size_t size, SecureString& output);
    void encrypt(const SecureString& iv, Bytes first, Bytes second, SecureString& output);
    void decrypt(const SecureString& iv, const unsigned char* input, size_t size, SecureString& output);

private:
    void run(bool encrypting, const SecureString& iv, Bytes first, Bytes second, SecureString& output);

    EVP_CIPHER_CTX* m_context = nullptr;
    SecureString m_key;
    // The direction the key schedule was last built for; -1 for none yet.
    int m_direction = -1;
};
