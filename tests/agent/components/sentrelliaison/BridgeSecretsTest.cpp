/*
 * Checks the bridge's authorization value and wrapped-secret format against the openssl tool, so
 * the expected results don't come from the code under test. The fixture supplies a scratch
 * directory and the stored "sharedConstant", which the tests join to the UDID to rebuild the hash
 * input. Padding, line-feed mending and secret comparison use fixed inputs instead.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "BridgeTools.h"
#include "agent/components/sentrelliaison/BridgeSecrets.h"
#include "platform/registry/ProtectedSettings.h"
#include "support/SimRootGuard.h"

using kyv::agent::sentrelliaison::BridgeSecrets;
using namespace bridgetest;

namespace {

struct BridgeSecretsTest : ::testing::Test {
    // Declared first because dir is initialised from its root.
    SimRootGuard sim;
    std::filesystem::path dir = sim.root() / "secrets-test";
    std::string constant = kyv::platform::ProtectedSettings::get("sharedConstant").value();
    void SetUp() override { std::filesystem::create_directories(dir); }
};

const std::string kUdid = "3F2504E0-4F89-11D3-9A0C-0305E82C3301";

} // namespace

TEST_F(BridgeSecretsTest, AuthValueIsLowerHexSha256OfUdidAndConstant)
{
    writeFile(dir / "material.bin", kUdid + constant);
    auto auth = BridgeSecrets::createAuthValue(kUdid);
    ASSERT_FALSE(auth.err) << auth.err.text();
    EXPECT_EQ(auth.value, sha256Hex(dir / "material.bin"));
    EXPECT_EQ(BridgeSecrets::createAuthValue(kUdid).value, auth.value);
}

TEST_F(BridgeSecretsTest, NoConstantNoAuthValue)
{
    // A constant of five characters is refused by both functions instead of yielding a weaker hash
    // or key.
    kyv::platform::ProtectedSettings::set("sharedConstant", "short");
    EXPECT_TRUE(BridgeSecrets::createAuthValue(kUdid).err);
    EXPECT_TRUE(BridgeSecrets::encryptAndEncodeForOldAgent(kUdid, "ca").err);
}

TEST_F(BridgeSecretsTest, WrappedTextOpensWithOpensslAndGetsFreshIv)
{
    // 1,024 bytes: a whole block of padding follows.
    const std::string ca(1024, 'C');
    auto first = BridgeSecrets::encryptAndEncodeForOldAgent(kUdid, ca);
    auto second = BridgeSecrets::encryptAndEncodeForOldAgent(kUdid, ca);
    ASSERT_FALSE(first.err) << first.err.text();
    EXPECT_NE(first.value, second.value);
    // The text must be one line, since openssl's -A option reads base64 that way.
    EXPECT_EQ(first.value.find('\n'), std::string::npos);
    writeFile(dir / "w.b64", first.value);
    // 16 bytes of IV, then 1,024 bytes of text plus 16 of padding.
    EXPECT_EQ(openssl("base64 -d -A -in " + quoted(dir / "w.b64")).size(), 16u + 1040u);
    EXPECT_EQ(unwrapSecret(dir, first.value, kUdid, constant), ca);
    EXPECT_EQ(unwrapSecret(dir, second.value, kUdid, constant), ca);
}

TEST_F(BridgeSecretsTest, PaddingFillsTheLastBlock)
{
    auto key = std::string(32, 'k');
    auto iv = std::string(16, 'i');
    for (std::size_t length : {0u, 1u, 15u, 16u, 17u}) {
        auto sealed = BridgeSecrets::encryptForOldAgent(key, iv, std::string(length, 'x'));
        ASSERT_FALSE(sealed.err);
        // Length 15 gives 16 + 16 = 32, while 16 already needs another block: 16 + 32 = 48.
        EXPECT_EQ(sealed.value.size(), 16 + (length / 16 + 1) * 16) << length;
        EXPECT_EQ(sealed.value.substr(0, 16), iv);
    }
    EXPECT_TRUE(BridgeSecrets::encryptForOldAgent("short", iv, "x").err);
}

TEST(BridgeSecrets, MendLineFeedsAndCompare)
{
    // In a doubled backslash before n, the first stays and the second forms the line feed; a
    // trailing backslash is kept.
    EXPECT_EQ(BridgeSecrets::mendLineFeeds("a\\nb\\\\nc\\"), "a\nb\\\nc\\");
    EXPECT_EQ(BridgeSecrets::mendLineFeeds("-----BEGIN\\n"), "-----BEGIN\n");

    struct Case {
        const char* expected;
        const char* given;
        bool same;
    };
    // Two empty texts must not match, or a missing secret would accept an empty authorization.
    for (const Case& c : {Case{"abc", "abc", true}, Case{"abc", "ABC", false}, Case{"abc", "abcd", false},
                          Case{"abc", "Bearer abc", false}, Case{"", "", false}, Case{"abc", "", false}})
        EXPECT_EQ(BridgeSecrets::sameSecret(c.expected, c.given), c.same) << c.expected << " / " << c.given;
}
