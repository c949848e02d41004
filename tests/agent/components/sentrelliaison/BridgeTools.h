#pragma once

#include "support/ShellOutput.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

// The real openssl tool and small file helpers for the bridge tests.
namespace bridgetest {

inline std::string readFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::filesystem::path& path, const std::string& data)
{
    std::ofstream(path, std::ios::binary) << data;
}

inline std::string quoted(const std::filesystem::path& path)
{
    return "'" + path.string() + "'";
}

// Runs `openssl <arguments>`; its standard output.
inline std::string openssl(const std::string& arguments)
{
    const std::string command = "openssl " + arguments + " 2>/dev/null";
    int status = 0;
    std::string out = shellOutput(command, &status);
    if (status != 0) throw std::runtime_error("openssl failed: " + command);
    return out;
}

// Lower-case hex SHA-256 of the file, as `openssl dgst` prints it.
inline std::string sha256Hex(const std::filesystem::path& file)
{
    std::string out = openssl("dgst -sha256 -r " + quoted(file));
    return out.substr(0, 64);
}

inline std::string toHex(const std::string& bytes)
{
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : bytes) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

// Unwraps a "sharedSecret" text the way the core does: base64, the first 16
// bytes the IV, AES-256-CBC under SHA-256(UDID + constant).
inline std::string unwrapSecret(const std::filesystem::path& dir, const std::string& wrapped, const std::string& udid,
                                const std::string& constant)
{
    writeFile(dir / "wrapped.b64", wrapped);
    const std::string sealed = openssl("base64 -d -A -in " + quoted(dir / "wrapped.b64"));
    if (sealed.size() < 32) throw std::runtime_error("wrapped secret too short");
    writeFile(dir / "ciphertext.bin", sealed.substr(16));
    writeFile(dir / "keymaterial.bin", udid + constant);
    const std::string key = sha256Hex(dir / "keymaterial.bin");
    return openssl("enc -d -aes-256-cbc -K " + key + " -iv " + toHex(sealed.substr(0, 16)) + " -in "
                   + quoted(dir / "ciphertext.bin"));
}

} // namespace bridgetest
