/*
 * Covers token walking, raw digests, jitter, domain state and library probing. Where the machine
 * matters, tests change simulated facts or place a file under the mapped Windows root, then ask
 * VTUtil again.
 */
#include "corelib/VTString.h"
#include "corelib/VTUtil.h"
#include "platform/sim/MachineFacts.h"
#include "platform/host/WinPath.h"
#include "support/SimRootGuard.h"

#include <gtest/gtest.h>

#include <set>

TEST(VTUtil, NextTokenWalksTheLine)
{
    const char* cursor = "ab,cd";
    char token[16];
    VTUtil::nextToken(cursor, token, sizeof token);
    EXPECT_STREQ(token, "ab");
    EXPECT_EQ(*cursor, 'c');
    VTUtil::nextToken(cursor, token, sizeof token);
    EXPECT_STREQ(token, "cd");
    EXPECT_EQ(*cursor, '\0');

    const char* longer = "abcdef x";
    // Four bytes take "abc" and the terminator. The cursor still steps over one more character, as
    // it would over a comma, so 'd' is in neither the token nor the rest.
    VTUtil::nextToken(longer, token, 4);
    EXPECT_STREQ(token, "abc");
    EXPECT_STREQ(longer, "ef x");   // past the first character not copied

    const char* none = nullptr;
    VTUtil::nextToken(none, token, sizeof token);
    EXPECT_STREQ(token, "");
}

TEST(VTUtil, RawSha256IsTheDigestBytes)
{
    auto raw = VTUtil::calculateSHA256Raw("device-id");
    ASSERT_EQ(raw.size(), 32u);
    // 32 bytes give 64 digits, plus the terminator.
    char hex[65];
    VTString::bytesToHex(raw.data(), raw.size(), hex, sizeof hex);
    EXPECT_EQ(hex, VTString::sha256Hex("device-id"));
}

TEST(VTUtil, JitterStaysWithinOneToSix)
{
    std::set<int> seen;
    for (int i = 0; i < 2000; ++i)
        seen.insert(VTUtil::getRandomJitter());
    // Equality checks the range and also that each value turns up; with even odds, 2000 draws
    // practically never miss one.
    EXPECT_EQ(seen, (std::set<int>{1, 2, 3, 4, 5, 6}));
}

TEST(VTUtil, DomainMembershipFollowsTheJoinState)
{
    SimRootGuard root;
    EXPECT_FALSE(VTUtil::isDomainJoined());
    kyv::platform::MachineFacts::set("join_status", "3");
    EXPECT_TRUE(VTUtil::isDomainJoined());
    kyv::platform::MachineFacts::set("join_status", "");
    EXPECT_FALSE(VTUtil::isDomainJoined());
}

TEST(VTUtil, LoadLibraryProbe)
{
    SimRootGuard root;
    EXPECT_FALSE(VTUtil::canLoadLibrary("missing.dll"));
    auto system = kyv::platform::WinPath::toHost(R"(C:\Windows\System32)");
    // copy_file throws if the host's zlib is not at this path or the target already exists.
    std::filesystem::copy_file("/lib/x86_64-linux-gnu/libz.so.1", system / "zlib1.dll");
    EXPECT_TRUE(VTUtil::canLoadLibrary("zlib1.dll"));
    EXPECT_TRUE(VTUtil::canLoadLibrary(R"(C:\Windows\System32\zlib1.dll)"));
}
