/*
 * Checks Base64 helpers against fixed vectors and a wrapped round trip. Encoding uses '-', '_' and
 * comma padding, while decoding accepts that form and the standard one. A last test covers the
 * text replacement and line-break helpers.
 */
#include "corelib/Base64.h"

#include <gtest/gtest.h>

namespace {

struct Case {
    std::string input;
    std::string expected;
};

TEST(Base64, EncodesTheUrlSafeFormWithCommaPadding)
{
    const Case cases[] = {
        {"abc", "YWJj"},
        {"ab", "YWI,"},
        {"a", "YQ,,"},
        {"", ""},
        {"192.168.1.1", "MTkyLjE2OC4xLjE,"},
        {std::string("\xfb\xff\xbf", 3), "-_-_"},
        {std::string("\0\0", 2), "AAA,"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(encodeBase64(c.input), c.expected) << c.input;
}

TEST(Base64, DecodesBothFormsAndStopsAtTheFirstForeignCharacter)
{
    // Decoding keeps the whole bytes gathered before it stops: in "YW Jj" the two characters
    // before the space give 12 bits, so one byte, "a". A lone "Y" has six bits and gives nothing.
    const Case cases[] = {
        {"YWI=", "ab"},
        {"YWI,", "ab"},
        {"YWJj", "abc"},
        {"YQ==", "a"},
        {"YW Jj", "a"},
        {" YWJj", ""},
        {"Y", ""},
        {"YWJjZ", "abc"},
        {"-_-_", std::string("\xfb\xff\xbf", 3)},
        {"+/+/", std::string("\xfb\xff\xbf", 3)},
        {"AAA=", std::string("\0\0", 2)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(decodeBase64(c.input), c.expected) << c.input;
}

TEST(Base64, LineBreaksOfPemBodiesAreIgnored)
{
    std::string bytes;
    for (int i = 0; i < 300; ++i)
        bytes += char(i * 7);
    // 300 bytes make 400 characters without padding, so wrapping at 64 gives seven lines, the last
    // of 16.
    const std::string oneLine = fromUrlSafeBase64(encodeBase64(bytes));
    std::string wrapped, wrappedCrLf;
    for (size_t at = 0; at < oneLine.size(); at += 64) {
        wrapped += oneLine.substr(at, 64) + "\n";
        wrappedCrLf += oneLine.substr(at, 64) + "\r\n";
    }
    EXPECT_EQ(decodeBase64(oneLine), bytes);
    EXPECT_EQ(decodeBase64(wrapped), bytes);
    EXPECT_EQ(decodeBase64(wrappedCrLf), bytes);
}

TEST(Base64, ReplaceAllGoesOnAfterEachReplacement)
{
    EXPECT_EQ(replaceAll("a+b+c", "+", "-"), "a-b-c");
    // The search resumes behind the inserted text; rescanning it would never end here.
    EXPECT_EQ(replaceAll("aaa", "a", "aa"), "aaaaaa");
    EXPECT_EQ(replaceAll("abc", "", "x"), "abc");
    EXPECT_EQ(removeLineBreaks("a\r\nb\nc\r"), "abc");
}

} // namespace
