/*
 * Checks the form of the shared constants that other code builds on: the URL templates, a few
 * lists and the protocol values read from the install. The templates are plain text and need no
 * set-up, while the protocol values are looked up at run time and need a simulated root.
 */
#include "corelib/KYVConstants.h"

#include "support/SimRootGuard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>

namespace {

TEST(SharedConstants, EveryUrlTemplateHasOneHostSlot)
{
    for (const char* url : KYVConstants::kAllUrls) {
        const std::string text(url);
        const size_t slot = text.find("%s");
        ASSERT_NE(slot, std::string::npos) << text;
        // The search resumes behind the first percent sign, so a second slot or even an escape
        // such as %20 in a template fails.
        EXPECT_EQ(text.find('%', slot + 1), std::string::npos) << text;
        EXPECT_TRUE(text.starts_with("https://%s/") || text.starts_with("wss://%s/")) << text;
    }
    // Callers append an id straight to this template, so it has to end in a slash.
    EXPECT_TRUE(std::string(KYVConstants::kAnalyzersUrl).ends_with("/"));
}

TEST(SharedConstants, Lists)
{
    EXPECT_STREQ(KYVConstants::kStatusWords[0], "Connecting");
    EXPECT_STREQ(KYVConstants::kStatusWords[9], "Disconnected");
    EXPECT_EQ(std::string(KYVConstants::kBase64Alphabet).size(), 64u);
    EXPECT_EQ(std::string(KYVConstants::kPingCommand).size(), 11u);
}

TEST(SharedConstants, ProtocolSecretsComeFromTheInstall)
{
    SimRootGuard sim;
    const std::string shared = KYVConstants::sharedConstant();
    const std::string keyId = KYVConstants::signatureKeyId();
    const std::string salt = KYVConstants::signatureSalt();
    // The parameter is an unsigned char because isalnum is undefined for negative values other
    // than EOF.
    auto alnum = [](const std::string& s) { return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isalnum(c); }); };
    EXPECT_EQ(shared.size(), 32u);
    EXPECT_TRUE(std::all_of(shared.begin(), shared.end(), [](unsigned char c) { return std::isgraph(c); }));
    EXPECT_EQ(keyId.size(), 16u);
    EXPECT_TRUE(alnum(keyId));
    EXPECT_EQ(salt.size(), 64u);
    EXPECT_TRUE(alnum(salt));
}

} // namespace
