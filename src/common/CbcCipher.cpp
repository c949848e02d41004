/*
 * Encrypts and decrypts with AES-256-CBC through one OpenSSL context that lives as long as the
 * object. The public calls all lead to run, which sets the direction and IV, feeds up to two
 * pieces and finishes the padding. Context and m_direction change with each operation and have no
 * lock, so calls on one object must not overlap.
 */
#include "common/CbcCipher.h"

#include <openssl/err.h>

#include <climits>
#include <stdexcept>

namespace {

[[noreturn]] void throwCipherError()
{
    // Reading to the end empties the thread's error queue, so a later failure cannot report an old
    // entry. The last entry is the one thrown; with none, the general text stays.
    unsigned long code = 0;
    unsigned long last = 0;
    while ((code = ERR_get_error()) != 0)
        last = code;
    char text[256] = "cipher operation failed";
    if (last != 0)
        ERR_error_string_n(last, text, sizeof text);
    throw std::runtime_error(text);
}

} // namespace

CbcCipher::CbcCipher(const SecureString& key) : m_key(key)
{
    // Checked before the context exists: a throwing constructor runs no destructor, so a context
    // made earlier would leak.
    if (m_key.size() != 32)
        throw std::runtime_error("AES-256-CBC needs a 32-byte key and a 16-byte IV");
    m_context = EVP_CIPHER_CTX_new();
    if (!m_context)
        throwCipherError();
}

CbcCipher::~CbcCipher()
{
    EVP_CIPHER_CTX_free(m_context);
    m_key.wipe();
}

void CbcCipher::encrypt(const SecureString& iv, const unsigned char* input, size_t size, SecureString& output)
{
    run(true, iv, {input, size}, {nullptr, 0}, output);
}

void CbcCipher::encrypt(const SecureString& iv, Bytes first, Bytes second, SecureString& output)
{
    run(true, iv, first, second, output);
}

void CbcCipher::decrypt(const SecureString& iv, const unsigned char* input, size_t size, SecureString& output)
{
    run(false, iv, {input, size}, {nullptr, 0}, output);
}

void CbcCipher::run(bool encrypting, const SecureString& iv, Bytes first, Bytes second, SecureString& output)
{
    // The library takes the IV as a bare pointer and reads 16 bytes from it, so the length has to
    // be checked here.
    if (iv.size() != 16)
        throw std::runtime_error("AES-256-CBC needs a 32-byte key and a 16-byte IV");
    const size_t size = first.size + second.size;
    // The update calls take int lengths. Checking each piece as well as the sum also catches sizes
    // whose sum would wrap around.
    if (first.size > static_cast<size_t>(INT_MAX - 32) || second.size > static_cast<size_t>(INT_MAX - 32) || size > static_cast<size_t>(INT_MAX - 32))
        throw std::runtime_error("AES-256-CBC input too long");
    const int direction = encrypting ? 1 : 0;
    // The key schedule is kept while the direction stays; only the IV is new.
    const bool keep = direction == m_direction;
    // Stays -1 if the init below throws, so the next operation sets cipher and key afresh instead
    // of relying on a half-made schedule.
    m_direction = -1;
    if (EVP_CipherInit_ex(m_context, keep ? nullptr : EVP_aes_256_cbc(), nullptr, keep ? nullptr : m_key.data(),
                          iv.data(), direction) != 1)
        throwCipherError();
    m_direction = direction;
    // What an encryption overwrites is cipher text; a decryption's output
    // may hold plain text from before, which is wiped first.
    if (!encrypting)
        output.wipe();
    // Room for the padding, which adds 1 to 16 bytes: 20 bytes encrypt to 32, and 32 to 48. The
    // input must not lie in output, which is changed here before the input is read.
    output.resize(size + 16);
    int produced = 0;
    int more = 0;
    int finalBytes = 0;
    // An empty piece is skipped: an update needs a buffer even for no bytes.
    const bool ok = (first.size == 0 || EVP_CipherUpdate(m_context, output.data(), &produced, first.data, static_cast<int>(first.size)) == 1) && (second.size == 0 || EVP_CipherUpdate(m_context, output.data() + produced, &more, second.data, static_cast<int>(second.size)) == 1) && EVP_CipherFinal_ex(m_context, output.data() + produced + more, &finalBytes) == 1;
    // A decryption can fail as late as the padding check, with plain text already written, so
    // output is wiped before the throw.
    if (!ok) {
        output.wipe();
        throwCipherError();
    }
    output.resize(static_cast<size_t>(produced + more + finalBytes));
}
