/*
 * Wraps and unwraps a PEM by running openssl commands that pass their data through files in the
 * caller's directory. Both directions derive the key with keyHex, and the IV travels in front of
 * the ciphertext, so unwrap needs just the same UDID and constant. Their work files have different
 * names, but two simultaneous calls of one function need separate directories.
 */
#pragma once

#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

// The agent's wrapped bridge CA ("sharedSecret") made and opened with the
// real `openssl` command line: base64 of a 16-byte IV followed by the
// AES-256-CBC ciphertext of the PEM; the key is SHA-256(UDID + shared
// constant).
namespace BridgeSecret {

// Gives 64 hex digits, the 32 bytes that AES-256 takes. The inputs are joined without a separator,
// so "ab" with "c" gives the same key as "a" with "bc".
inline std::string keyHex(const std::string& udid, const std::string& sharedConstant)
{
    const std::string input = udid + sharedConstant;
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
    std::string hex;
    for (unsigned char byte : digest) {
        static const char* digits = "0123456789abcdef";
        // High half first: 0xA7 becomes "a7".
        hex += digits[byte >> 4];
        hex += digits[byte & 15];
    }
    return hex;
}

// A file that cannot be opened reads as an empty string, without an exception.
inline std::string readAll(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void run(const std::string& command)
{
    if (std::system((command + " 2>/dev/null").c_str()) != 0)
        throw std::runtime_error("command failed: " + command);
}

// `dir` must exist; the work files stay in it.
inline std::string wrap(const std::filesystem::path& dir, const std::string& pem, const std::string& udid,
                        const std::string& sharedConstant)
{
    const auto plain = dir / "secret-plain.pem";
    // The temporary stream closes at the end of the statement, so the PEM is written out before
    // openssl reads it.
    std::ofstream(plain, std::ios::binary) << pem;
    run("openssl rand -out '" + (dir / "secret.iv").string() + "' 16");
    const std::string iv = readAll(dir / "secret.iv");
    std::string ivHex;
    // The bytes must be unsigned: a negative char would be widened with leading ff digits, and the
    // three-byte buffer would keep those instead of the value.
    for (unsigned char byte : iv) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", byte);
        ivHex += two;
    }
    run("openssl enc -aes-256-cbc -K " + keyHex(udid, sharedConstant) + " -iv " + ivHex + " -in '" + plain.string()
        + "' -out '" + (dir / "secret.enc").string() + "'");
    std::ofstream(dir / "secret.bin", std::ios::binary) << iv << readAll(dir / "secret.enc");
    // With -A the base64 is a single line without a final newline, and is returned that way.
    run("openssl base64 -A -in '" + (dir / "secret.bin").string() + "' -out '" + (dir / "secret.b64").string() + "'");
    return readAll(dir / "secret.b64");
}

inline std::string unwrap(const std::filesystem::path& dir, const std::string& secret, const std::string& udid,
                          const std::string& sharedConstant)
{
    std::ofstream(dir / "open.b64", std::ios::binary) << secret;
    run("openssl base64 -d -A -in '" + (dir / "open.b64").string() + "' -out '" + (dir / "open.bin").string() + "'");
    const std::string bytes = readAll(dir / "open.bin");
    // 16 bytes of IV and at least one 16-byte block: padding gives even an empty text a full
    // block.
    if (bytes.size() < 32)
        throw std::runtime_error("wrapped secret too short");
    std::string ivHex;
    for (unsigned char byte : bytes.substr(0, 16)) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", byte);
        ivHex += two;
    }
    std::ofstream(dir / "open.enc", std::ios::binary) << bytes.substr(16);
    // A wrong UDID or constant usually breaks the padding, which makes openssl fail and run throw.
    run("openssl enc -d -aes-256-cbc -K " + keyHex(udid, sharedConstant) + " -iv " + ivHex + " -in '"
        + (dir / "open.enc").string() + "' -out '" + (dir / "open.pem").string() + "'");
    return readAll(dir / "open.pem");
}

} // namespace BridgeSecret
