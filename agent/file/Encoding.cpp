/*
 * Turns byte strings into hexadecimal or base64 text and back, with plain loops for hexadecimal
 * and OpenSSL's block functions for base64. The functions share no state, and a decoder that meets
 * unusable text returns an empty value beside the error, not the part decoded so far.
 */
#include "agent/file/Encoding.h"

#include <openssl/evp.h>

namespace kyv::agent::file {

namespace {

// A non-digit gives -1, which no digit gives, so HexDecode can test both halves of a pair before
// it combines them.
int hexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

std::string Encoding::HexEncode(std::string_view bytes)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

Result<std::string> Encoding::HexDecode(std::string_view text)
{
    if (text.size() % 2) return {{}, Error::make("encoding/hex: odd length hex string")};
    std::string out;
    out.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        int hi = hexDigit(text[i]);
        int lo = hexDigit(text[i + 1]);
        if (hi < 0 || lo < 0) return {{}, Error::make("encoding/hex: invalid byte")};
        // The pair "4f" gives 4 * 16 + 15 = 79.
        out += static_cast<char>(hi * 16 + lo);
    }
    return {out, {}};
}

std::string Encoding::Base64Encode(std::string_view bytes)
{
    // Each started group of three bytes takes four characters: 5 bytes give 4 * (7 / 3) = 8.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

Result<std::string> Encoding::Base64Decode(std::string_view text)
{
    if (text.size() % 4) return {{}, Error::make("illegal base64 data")};
    std::string out(text.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(text.data()),
                            static_cast<int>(text.size()));
    if (n < 0) return {{}, Error::make("illegal base64 data")};
    // For "TQ==" n is 3, and the two '=' bring size down to 1.
    size_t size = static_cast<size_t>(n);
    // EVP_DecodeBlock counts the padding as zero bytes.
    for (size_t i = text.size(); i > 0 && text[i - 1] == '=' && size > 0; --i) --size;
    out.resize(size);
    return {out, {}};
}

} // namespace kyv::agent::file
