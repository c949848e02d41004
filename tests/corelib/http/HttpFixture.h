/*
 * Provides the shared ground for the client tests: a simulated machine, a local TLS back end it
 * trusts and a client pointed at that back end. Free helpers script the serial number command and
 * recompute hashes, so that tests can work out expected signatures on their own. The log helper
 * starts the logger, and after the traffic it stops the logger and returns the text, decrypted
 * where needed.
 */
#pragma once

#include "common/KYVLogger.h"
#include "corelib/VTCurl.h"
#include "corelib/VTSettings.h"
#include "platform/certs/MachineCertStore.h"
#include "platform/registry/ProtectedSettings.h"
#include "platform/sim/StandinCommands.h"
#include "platform/host/WinPath.h"
#include "support/SimRootGuard.h"
#include "support/TestBackend.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>

namespace httptest {

inline const std::string kToken = "eyJhbGciOiJIUzI1NiJ9.test-bearer-token.c2lnbmF0dXJl";
inline const std::string kUdid = "5f1c2a9e-77d0-4c1b-9a3e-2b8d4e6f0a11";
// What the scripted wmic prints, and the serial that results.
inline const std::string kWmicOutput = "SerialNumber  \r\r\n  PF 3X\t9K \r\r\n\r\r\n";
// The heading line is dropped, and so are the blanks and the tab inside the value: "  PF 3X\t9K "
// becomes PF3X9K.
inline const std::string kSerial = "PF3X9K";

// Sets the output for the serial number query. A later call takes over from an earlier one, which
// the tests on serial caching rely on.
inline void scriptWmic(const std::string& output)
{
    kyv::platform::StandinCommands::Script script;
    script.pattern = "wmic bios get serialnumber";
    script.stdoutText = output;
    kyv::platform::StandinCommands::addScript(script);
}

inline std::string sha256Hex(const std::string& text)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (unsigned char byte : digest) {
        // The high half of the byte comes first: 0xAF gives "a" and then "f".
        hex += digits[byte >> 4];
        hex += digits[byte & 15];
    }
    return hex;
}

inline std::string fromHex(const std::string& hex)
{
    std::string bytes;
    // Takes two digits at a time and drops an odd one at the end: "4a0" gives the single byte
    // 0x4A. Characters that are not hex make std::stoi throw.
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

// The log of the test's own program, read back as text.
class LogFileCapture {
public:
    explicit LogFileCapture(bool plainText) : m_plainText(plainText)
    {
        KYVLogger::init("kyvtest", plainText, LOG_FILE_TEST);
        KYVLogger::setLogLevel(LOG_TRACE);
        // The path is asked for while the logger is running and kept, because the file is read
        // after the shutdown.
        m_path = kyv::platform::WinPath::toHost(KYVLogger::getLogFilePath()).string();
    }
    ~LogFileCapture()
    {
        // Stops the logger if a test left early without calling finish, and avoids a second
        // shutdown if it did call it.
        if (!m_finished)
            KYVLogger::shutdown();
    }

    // Stops the logger and returns everything it wrote.
    std::string finish()
    {
        // The shutdown has to come before the read, so that the file is complete.
        KYVLogger::shutdown();
        m_finished = true;
        std::ifstream in(m_path, std::ios::binary);
        std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return m_plainText ? raw : decrypt(raw);
    }

private:
    static std::string decrypt(const std::string& cipherText)
    {
        const std::string key = fromHex(kyv::platform::ProtectedSettings::get("LogCipherKey").value_or(""));
        const std::string iv = fromHex(kyv::platform::ProtectedSettings::get("LogCipherIV").value_or(""));
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                           reinterpret_cast<const unsigned char*>(iv.data()));
        // With padding off, the update call returns every whole block at once, so no final call is
        // needed. Any fill bytes at the end stay in the text, which does not matter to searches
        // within it.
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        std::string plain(cipherText.size() + 32, '\0');
        int length = 0;
        EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &length,
                          reinterpret_cast<const unsigned char*>(cipherText.data()), static_cast<int>(cipherText.size()));
        EVP_CIPHER_CTX_free(ctx);
        plain.resize(static_cast<size_t>(length));
        return plain;
    }

    bool m_plainText;
    bool m_finished = false;
    std::string m_path;
};

// A simulated machine that trusts a local back end, with a client pointed at it.
class BackendFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The script and the trusted root must be in place before the client is made and sends
        // anything. Setting the UDID comes last and leads to the first signature.
        scriptWmic(kWmicOutput);
        VTSettings::saveSetting("apiBearerToken", kToken);
        ASSERT_TRUE(kyv::platform::MachineCertStore::addRoot(backend.caPem()));
        curl = std::make_unique<VTCurl>();
        curl->setServerName(backend.host());
        curl->setUDID(kUdid);
    }

    ApiRequest request(const std::string& path, ApiId id = Home) const
    {
        return ApiRequest("https://%s" + path, id).setTimeoutMs(10000);
    }

    // Members are destroyed in reverse order: the client goes first, then the back end, and the
    // simulated root they both depend on goes last.
    SimRootGuard sim;
    TestBackend backend;
    std::unique_ptr<VTCurl> curl;
};

} // namespace httptest
