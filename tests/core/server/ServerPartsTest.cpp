/*
 * Checks separate parts of the server: the watchdog over a shutdown, the installation of staged
 * files, the opening of a wrapped certificate, small helpers, the uptime rule and a shutdown that
 * hangs. Cases that end the process run in a death test's child, and those that touch files or
 * settings first set up a root guard and reach files through WinPath::toHost. The certificate
 * tests build their own input from the same key derivation, so both the accepted text and the near
 * misses are made here.
 */
#include "corelib/SharedSecret.h"
#include "support/DeathTestRoot.h"
#include "support/SimRootGuard.h"

#include "common/KYVLogger.h"
#include "core/server/ShutdownWatchdog.h"
#include "core/server/StagedBinary.h"
#include "core/server/VTServer.h"
#include "corelib/KYVConstants.h"
#include "corelib/VTFile.h"
#include "corelib/VTSettings.h"
#include "corelib/VTUtil.h"
#include "platform/sim/MachineFacts.h"
#include "platform/host/WinPath.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using kyv::platform::WinPath;

namespace {

// Nobody calls release in the child, so the two-second limit runs out: the report callback writes
// first, then endProcess ends the child with code 1. The report uses write directly because
// buffered text could be lost when the process ends abruptly. The threadsafe style starts the
// child afresh instead of continuing from a fork.
TEST(ShutdownWatchdogTest, StuckShutdownIsReportedStoppedAndEndsWithExitCode1)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            ShutdownWatchdog watchdog(
                2, [] { (void)!::write(2, "stopped-report\n", 15); },
                &ShutdownWatchdog::endProcess);
            watchdog.run();
        },
        ::testing::ExitedWithCode(1), "stopped-report");
}

// Neither callback may fire once release was called. The new thread may reach its wait before or
// after that call, so a release that comes first has to be remembered.
TEST(ShutdownWatchdogTest, FinishedShutdownEndsTheWatchdogQuietly)
{
    std::atomic<bool> reported{false};
    std::atomic<bool> ended{false};
    // A limit of an hour: the thread ends on release, not on a round's end.
    ShutdownWatchdog watchdog(
        3600, [&] { reported = true; }, [&] { ended = true; });
    std::thread guard(&ShutdownWatchdog::run, &watchdog);
    watchdog.release();
    guard.join();
    EXPECT_FALSE(reported);
    EXPECT_FALSE(ended);
}

// Sets up a staging folder inside the product folder and runs install with wireguard.dll as the
// watched file, whose digest decides what happens to the whole folder. Both folder names end in a
// backslash because paths are made by plain concatenation.
class StagedBinaryTest : public ::testing::Test {
protected:
    static constexpr const char* kProduct = "C:\\Program Files\\KYV Connect\\";
    static constexpr const char* kStaging = "C:\\Program Files\\KYV Connect\\NewWG\\";

    static void write(const std::string& windowsPath, const std::string& text)
    {
        fs::create_directories(WinPath::toHost(windowsPath).parent_path());
        std::ofstream(WinPath::toHost(windowsPath), std::ios::binary) << text;
    }
    // A missing file reads as an empty string, just like an empty one, so tests that care about
    // the difference also call exists.
    static std::string read(const std::string& windowsPath)
    {
        std::ifstream in(WinPath::toHost(windowsPath), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static bool exists(const std::string& windowsPath) { return fs::exists(WinPath::toHost(windowsPath)); }
    bool install() { return StagedBinary::install(kStaging, "wireguard.dll", kProduct, VTFile::sha512Hex); }

    SimRootGuard root;
    const std::string staged = std::string(kStaging) + "wireguard.dll";
    const std::string live = std::string(kProduct) + "wireguard.dll";
};

// Equal digests mean there is nothing to install, so even extra.txt is thrown away with the rest
// and does not reach the product folder.
TEST_F(StagedBinaryTest, SameDigestOnlyEmptiesTheStagingFolder)
{
    write(staged, "v1");
    write(std::string(kStaging) + "extra.txt", "new extra");
    write(live, "v1");
    EXPECT_TRUE(install());
    EXPECT_FALSE(exists(staged));
    EXPECT_FALSE(exists(std::string(kStaging) + "extra.txt"));
    EXPECT_FALSE(exists(std::string(kProduct) + "extra.txt"));
    EXPECT_EQ(read(live), "v1");
}

// One differing digest, v2 against v1, brings over the other staged files too, although they are
// not compared themselves.
TEST_F(StagedBinaryTest, NewVersionInstallsEveryStagedFile)
{
    write(staged, "v2");
    write(std::string(kStaging) + "extra.txt", "new extra");
    write(live, "v1");
    EXPECT_TRUE(install());
    EXPECT_EQ(read(live), "v2");
    EXPECT_EQ(read(std::string(kProduct) + "extra.txt"), "new extra");
    // The folder itself has to survive, as is_empty throws for a path that does not exist.
    EXPECT_TRUE(fs::is_empty(WinPath::toHost(kStaging)));
    // The .staged name next to the live file must not be left behind after a successful install.
    EXPECT_FALSE(exists(live + ".staged"));
}

// With no live file there is no digest to match, which counts as a new version and not as a
// failure.
TEST_F(StagedBinaryTest, MissingLiveFileIsInstalled)
{
    write(staged, "v2");
    EXPECT_TRUE(install());
    EXPECT_EQ(read(live), "v2");
}

// Without wireguard.dll in the staging folder the install reports success and leaves the other
// staged files where they are.
TEST_F(StagedBinaryTest, WithoutTheWatchedFileNothingIsTouched)
{
    write(std::string(kStaging) + "extra.txt", "new extra");
    write(live, "v1");
    EXPECT_TRUE(install());
    EXPECT_TRUE(exists(std::string(kStaging) + "extra.txt"));
    EXPECT_EQ(read(live), "v1");
}

// After a failure the staged file must still be there for another try, and no half-finished
// .staged copy may remain beside the live path.
TEST_F(StagedBinaryTest, FailedInstallKeepsLiveFileAndStagedUpdate)
{
    write(staged, "v2");
    // A folder in place of the live file: it cannot be replaced by a file.
    fs::create_directories(WinPath::toHost(live) / "busy");
    EXPECT_FALSE(install());
    EXPECT_EQ(read(staged), "v2");
    EXPECT_TRUE(fs::is_directory(WinPath::toHost(live) / "busy"));
    EXPECT_FALSE(exists(live + ".staged"));
}

// EVP_EncodeBlock writes four characters for each started group of three bytes and then a zero
// byte, which its return value leaves out. For 16 bytes the buffer is 4 * 6 + 1 = 25 long and is
// cut back to 24.
std::string standardBase64(const std::string& bytes)
{
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// Makes the text that unwrap expects: base64 over a 16-byte IV followed by the cipher text. The
// key is the SHA-256 digest of the device id joined with the shared constant, so a text made for
// one id does not open under another.
std::string wrap(const std::string& udid, const std::string& pem)
{
    auto digest = VTUtil::calculateSHA256Raw(udid + KYVConstants::sharedConstant());
    SecureString key(digest.begin(), digest.end());
    SecureString iv(std::string_view("0123456789abcdef"));
    SecureString cipher;
    KYVLogger::encrypt(key, iv, SecureString(pem), cipher);
    return standardBase64("0123456789abcdef" + std::string(cipher.begin(), cipher.end()));
}

// A wrapped text that opens under this device's key to the given 16 bytes
// (padding included): the IV is chosen after the fact, as chance picks it
// for about one wrapped CA in 256 under another device's key.
std::string opensTo(const std::string& udid, const std::string& block)
{
    // In CBC mode the first plain block is the decrypted cipher block XORed with the IV. With the
    // cipher block fixed, the IV that gives a wanted block is therefore the decrypted block XORed
    // with that block. ECB is used to get the bare decryption of the one block.
    auto digest = VTUtil::calculateSHA256Raw(udid + KYVConstants::sharedConstant());
    const std::string cipher = "fedcba9876543210";
    // Twice the block size, since a decrypting update may write up to one block more than its
    // input.
    unsigned char decrypted[32] = {};
    int n = 0;
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    EVP_DecryptInit_ex(context, EVP_aes_256_ecb(), nullptr, digest.data(), nullptr);
    // With padding on, OpenSSL would hold back the last block until the final call, and n would be
    // 0 here.
    EVP_CIPHER_CTX_set_padding(context, 0);
    EVP_DecryptUpdate(context, decrypted, &n, reinterpret_cast<const unsigned char*>(cipher.data()), 16);
    EVP_CIPHER_CTX_free(context);
    std::string iv(16, '\0');
    for (size_t i = 0; i < 16; ++i)
        iv[i] = static_cast<char>(decrypted[i] ^ static_cast<unsigned char>(block[i]));
    return standardBase64(iv + cipher);
}

// Only the text made for device-1 opens under device-1. The refusals all give an empty string:
// another id, an empty id, an IV with no cipher text behind it, and text that is not base64.
TEST(UnwrapSharedSecretTest, UnwrapsWhatTheAgentWrappedAndRefusesTheRest)
{
    SimRootGuard root;
    const std::string pem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
    const std::string wrapped = wrap("device-1", pem);
    EXPECT_EQ(SharedSecret::unwrap("device-1", wrapped), pem);
    EXPECT_EQ(SharedSecret::unwrap("device-2", wrapped), "");
    EXPECT_EQ(SharedSecret::unwrap("", wrapped), "");
    EXPECT_EQ(SharedSecret::unwrap("device-1", standardBase64("0123456789abcdef")), "");
    EXPECT_EQ(SharedSecret::unwrap("device-1", "not base64 at all"), "");
    // Text that opens, with valid padding, but is no certificate.
    EXPECT_EQ(SharedSecret::unwrap("device-1", wrap("device-1", "not a certificate")), "");
    // Fifteen characters and the byte 1 make a full block with valid padding, so decryption
    // succeeds and only the check of the content can refuse it.
    EXPECT_EQ(SharedSecret::unwrap("device-2", opensTo("device-2", std::string("garbage-garbage") + '\x01')), "");
}

// The unset case comes first because the loop below stores a value.
TEST(ServerHelpersTest, SsoSwitchAndUpperHex)
{
    SimRootGuard root;
    EXPECT_TRUE(isSsoFeatureEnabled()) << "unset";
    // The outcomes fit a reading of the leading number, with anything but 0 as on: 7x counts as 7,
    // text as 0, and -2 is on because it is not 0.
    const std::pair<const char*, bool> cases[] = {{"1", true}, {"0", false}, {"00", false}, {"7x", true},
                                                  {"text", false}, {"-2", true}};
    for (const auto& [value, on] : cases) {
        VTSettings::saveSetting("ssoFeatureEnabled", value);
        EXPECT_EQ(isSsoFeatureEnabled(), on) << value;
    }
    // The bytes include 0x00 and 0x09, which must keep their leading zero, and digits given in
    // both cases. A length of 0 and a null pointer both give an empty string, the latter even with
    // a length of 6.
    const unsigned char mac[] = {0x00, 0x1a, 0xBC, 0xff, 0x09, 0x80};
    EXPECT_EQ(bytesToUpperHex(mac, sizeof mac), "001ABCFF0980");
    EXPECT_EQ(bytesToUpperHex(mac, 0), "");
    EXPECT_EQ(bytesToUpperHex(nullptr, 6), "");
}

// Five minutes are 300000 ms. At 299999 both settings are cleared, at 300000 they stay, so the
// limit itself no longer counts as a fresh start.
TEST(CheckUptimeTest, ClearsRebootStaleSettingsOnlyInTheFirstFiveMinutes)
{
    SimRootGuard root;
    for (uint64_t uptime : {299999ull, 300000ull}) {
        // Saved anew in each round, as the round before may have cleared them.
        VTSettings::saveSetting("caughtException", "1");
        VTSettings::saveSetting("pauseUntilRestart", "1");
        kyv::platform::MachineFacts::set("uptime_ms", std::to_string(uptime));
        VTServer::checkUptime();
        const std::string expected = uptime < 300000 ? "" : "1";
        EXPECT_EQ(VTSettings::getSetting("caughtException"), expected) << uptime;
        EXPECT_EQ(VTSettings::getSetting("pauseUntilRestart"), expected) << uptime;
    }
    // Past the 32-bit tick count's wrap the machine is still long up.
    VTSettings::saveSetting("pauseUntilRestart", "1");
    // This is 4294967296 + 1000. Cut to 32 bits it would read as one second of uptime and wrongly
    // clear the setting.
    kyv::platform::MachineFacts::set("uptime_ms", "4294968296");
    VTServer::checkUptime();
    EXPECT_EQ(VTSettings::getSetting("pauseUntilRestart"), "1");
}

} // namespace

namespace {

// The updater's program never connects to the service manager, so the
// thread that starts it is still busy when the shutdown wants to join it.
TEST(ServerShutdownTest, WorkerThatDoesNotStopMakesTheGuardEndTheProcess)
{
    DeathTestRoot root;
    EXPECT_EXIT(
        {
            const fs::path updater = WinPath::toHost("C:\\Program Files\\KYV Connect\\Updater\\88\\kyvupdater.exe");
            fs::create_directories(updater.parent_path());
            std::ofstream(updater) << "#!/bin/sh\nexec sleep 5\n";
            fs::permissions(updater, fs::perms::owner_all);
            VTServer::setShutdownLimitSeconds(2);
            VTServer::instance();
            // Give the start-up's service thread time to reach the updater's start.
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            VTServer::cleanup(60);
            std::exit(0);
        },
        ::testing::ExitedWithCode(1), "");
}

} // namespace
