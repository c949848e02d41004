/*
 * Pins down the string helpers with literal cases: UTF-8 and UTF-16 conversion, hex output,
 * splitting, searching, line copying and time parsing. SHA-256 is compared with the system's
 * sha256sum through toolOutput. The last test calls the COM start-up from two threads, as its
 * result depends on what the process has already done.
 */
#include "corelib/VTString.h"
#include "support/SimRootGuard.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <thread>

std::string toolOutput(const std::string& command);

TEST(VTString, WideTextKeepsCodePointsAboveTheBasicPlane)
{
    const std::string text = "a\xF0\x9F\x98\x80\xE2\x82\xAC\xC3\xA9";   // a, U+1F600, U+20AC, U+00E9
    std::u16string wide = VTString::toWide(text);
    // U+1F600 needs a surrogate pair: less 0x10000 it is 0xF600, whose upper ten bits 0x3D give
    // 0xD83D and lower ten bits 0x200 give 0xDE00.
    EXPECT_EQ(wide, (std::u16string{u'a', 0xD83D, 0xDE00, 0x20AC, 0x00E9}));
    EXPECT_EQ(VTString::toUtf8(wide), text);
}

TEST(VTString, MalformedTextRaisesBadConversion)
{
    // In turn: a lead byte without its continuation, a byte UTF-8 never uses, an encoded surrogate
    // and an overlong slash.
    for (std::string bad : {"\xC3", "\xFF", "\xED\xA0\x80", "\xC0\xAF"})
        EXPECT_THROW(VTString::toWide(bad), std::range_error);
    for (std::u16string bad : {std::u16string{0xD83D}, std::u16string{0xDE00, u'a'}})
        EXPECT_THROW(VTString::toUtf8(bad), std::range_error);
    try {
        VTString::toWide("\xFF");
    } catch (const std::range_error& e) {
        EXPECT_STREQ(e.what(), "bad conversion");
    }
}

TEST(VTString, HexForms)
{
    const unsigned char bytes[] = {0x00, 0xAB, 0x7F};
    char exact[7] = "zzzzzz";
    VTString::bytesToHex(bytes, 3, exact, sizeof exact);
    EXPECT_STREQ(exact, "00ab7f");
    // Three bytes need six digits and a terminator, seven in all. With one less the buffer stays
    // untouched instead of receiving a shortened number.
    char small[6] = "zzzzz";
    VTString::bytesToHex(bytes, 3, small, sizeof small);
    EXPECT_STREQ(small, "zzzzz");
    EXPECT_EQ(VTString::toHexString(5), "0x00000005");
    EXPECT_EQ(VTString::hresultToHexString(-1), "0xffffffff");
    EXPECT_EQ(VTString::hresultToHexString(static_cast<int32_t>(0x80070005u)), "0x80070005");
}

TEST(VTString, SplitJoinTrim)
{
    using V = std::vector<std::string>;
    EXPECT_EQ(VTString::split(",a,,b,", ","), (V{"a", "b"}));
    // Empty parts at the start and in the middle are kept, but a separator at the very end adds
    // none, so five possible parts become four.
    EXPECT_EQ(VTString::splitKeepEmpty(",a,,b,", ","), (V{"", "a", "", "b"}));
    EXPECT_EQ(VTString::splitKeepEmpty("a,,b", ","), (V{"a", "", "b"}));
    EXPECT_EQ(VTString::splitKeepEmpty("a,", ","), (V{"a"}));
    EXPECT_EQ(VTString::split("a::b", "::"), (V{"a", "b"}));
    EXPECT_TRUE(VTString::split("", ",").empty());
    EXPECT_EQ(VTString::join({"a", "b", "c"}, ';'), "a;b;c");
    EXPECT_EQ(VTString::join({}, ';'), "");
    EXPECT_EQ(VTString::joinSet({"b", "a"}, ','), "a,b");
    EXPECT_EQ(VTString::trim("   x  ", " "), "x");
    EXPECT_EQ(VTString::trim("    ", " "), "");
    EXPECT_EQ(VTString::trim("\t x\r\n", " \t\r\n"), "x");
    EXPECT_EQ(VTString::trim(" x ", ""), " x ");
}

TEST(VTString, SearchAndWildcards)
{
    // The needle comes first and the result is a zero-based index: "connect" starts behind the
    // four characters "KYV ".
    EXPECT_EQ(VTString::findCaseInsensitive("Connect", "KYV connect"), 4);
    EXPECT_EQ(VTString::findCaseInsensitive("", "abc"), 0);
    EXPECT_EQ(VTString::findCaseInsensitive("abcd", "abc"), -1);
    EXPECT_EQ(VTString::findCaseInsensitive("x", "abc"), -1);

    struct Case {
        const char* text;
        const char* pattern;
        bool match;
    } cases[] = {
        {"core.exe", "CORE.EXE", true}, {"core.exe", "c*.exe", true}, {"core.exe", "*e", true},
        {"core.exe", "co?e.exe", true}, {"core.exe", "*.dll", false}, {"core.exe", "", false},
        {"", "", true},                 {"", "*", true},              {"ab", "a**b", true},
        {"a", "a?", false},             {"aXbXc", "a*b*c", true},     {"abcb", "*b", true},
    };
    // The pattern must cover the whole text. For "abcb" and "*b" the star has to reach past the
    // first b, so a matcher that stops at the earliest fit would fail.
    for (const auto& c : cases)
        EXPECT_EQ(VTString::wildcardMatch(c.text, c.pattern), c.match) << c.text << " ~ " << c.pattern;
}

TEST(VTString, CopyLineStopsAtLineEndAndSize)
{
    char buffer[8];
    EXPECT_EQ(VTString::copyLine("abc\r\nrest", buffer, sizeof buffer), 3u);
    EXPECT_STREQ(buffer, "abc");
    // Eight bytes hold seven characters and the terminator, and the returned length leaves the
    // terminator out. A size of 1 leaves room for the terminator alone.
    EXPECT_EQ(VTString::copyLine("0123456789", buffer, sizeof buffer), 7u);
    EXPECT_STREQ(buffer, "0123456");
    EXPECT_EQ(VTString::copyLine("x", buffer, 1), 0u);
    EXPECT_STREQ(buffer, "");
}

TEST(VTString, ParseTimeReportsTextThatDoesNotParse)
{
    // The expected epoch value holds for UTC only. The setting is process-wide and is not
    // restored, so later tests in the same run see it too.
    setenv("TZ", "UTC", 1);
    tzset();
    auto parsed = VTString::parseTime("2026-12-16 10:20:30", -1, "%Y-%m-%d %H:%M:%S");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, 1797416430);
    EXPECT_FALSE(VTString::parseTime("not a time", -1, "%Y-%m-%d %H:%M:%S"));
    EXPECT_FALSE(VTString::parseTime("", 0, "%Y-%m-%d %H:%M:%S"));
}

TEST(VTString, Sha256MatchesCoreutils)
{
    for (std::string text : {std::string(), std::string("abc"), std::string(100000, 'q')}) {
        // printf '%s' adds no newline, so the tool hashes exactly the text. The text must not
        // contain a single quote, and 100000 characters still fit Linux's 131072-byte limit for
        // one argument.
        std::string tool = toolOutput("printf '%s' '" + text + "' | sha256sum");
        EXPECT_EQ(VTString::sha256Hex(text), tool.substr(0, 64));
    }
}

TEST(VTString, ComSecuritySetUpRunsOncePerProcess)
{
    int32_t first = VTString::initializeCom();
    EXPECT_GE(first, 0);
    // The odd start value shows that the 0 comes from the call; join makes the result readable
    // here.
    int32_t other = 1234;
    std::thread([&] { other = VTString::initializeCom(); }).join();
    EXPECT_EQ(other, 0);   // only the thread's own COM start, no second security set-up
}
