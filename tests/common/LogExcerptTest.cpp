/*
 * Checks that a log excerpt leaves text up to the limit untouched and shortens longer text without
 * splitting a character.
 */
#include "common/LogExcerpt.h"

#include <gtest/gtest.h>

#include <string>

TEST(LogExcerptTest, LongTextIsCutOnACharacterWithItsLengthStated)
{
    const std::string fits(kLogExcerptBytes, 'a');
    EXPECT_EQ(logExcerpt(fits), fits);
    EXPECT_EQ(logExcerpt(""), "");

    const std::string longer = fits + "b";
    // The limit is 4096 bytes, so one more makes 4097; the note states the full length, not the
    // length kept.
    EXPECT_EQ(logExcerpt(longer), fits + " ... (4097 bytes in all)");

    // A two-byte character across the limit goes whole to the cut part.
    const std::string straddling = std::string(kLogExcerptBytes - 1, 'a') + "\xC3\xA9" + std::string(10, 'c');
    // The character takes up bytes 4096 and 4097, so the cut falls back to 4095 bytes, and the
    // stated total is 4095 + 2 + 10 = 4107.
    EXPECT_EQ(logExcerpt(straddling),
              std::string(kLogExcerptBytes - 1, 'a') + " ... (" + std::to_string(straddling.size()) + " bytes in all)");
}
