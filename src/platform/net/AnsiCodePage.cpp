/*
 * Converts text between Unicode and single-byte Windows-1252. The two directions share one table
 * for bytes 0x80 to 0x9F; elsewhere byte and code point are equal. Both ways into the code page
 * decode one character at a time and pass it to the same lookup, so each character costs one byte
 * and a cut at maxBytes cannot split one.
 */
#include "platform/net/AnsiCodePage.h"

namespace kyv::platform {
namespace {

// Code points of 0x80 to 0x9F; 0 where Windows-1252 has no character.
constexpr char16_t kHigh[32] = {0x20AC, 0, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0, 0x017D, 0,
                                0, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0, 0x017E, 0x0178};

// U+20AC sits at index 0 of the table and becomes 0x80; U+0081 has no entry and becomes a blank.
char toByte(char32_t code)
{
    if (code < 0x80 || (code >= 0xA0 && code <= 0xFF))
        return static_cast<char>(code);
    for (int i = 0; i < 32; ++i) {
        // The zero test keeps empty table slots from counting as characters.
        if (kHigh[i] != 0 && kHigh[i] == code)
            return static_cast<char>(0x80 + i);
    }
    return ' ';
}

} // namespace

std::string AnsiCodePage::fromWide(std::u16string_view text, size_t maxBytes)
{
    std::string out;
    for (size_t i = 0; i < text.size() && out.size() < maxBytes; ++i) {
        char16_t unit = text[i];
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF)
            ++i; // a pair outside the basic plane: never in the code page
        // A surrogate, paired or alone, gives one blank; for a pair the index has already moved to
        // its second half.
        out += (unit >= 0xD800 && unit <= 0xDFFF) ? ' ' : toByte(unit);
    }
    return out;
}

std::u16string AnsiCodePage::toWide(std::string_view text)
{
    std::u16string out;
    for (unsigned char c : text) {
        // Bytes without a character keep their number, so 0x81 becomes U+0081 and the length is
        // unchanged.
        if (c >= 0x80 && c <= 0x9F)
            out += kHigh[c - 0x80] ? kHigh[c - 0x80] : char16_t(c);
        else
            out += char16_t(c);
    }
    return out;
}

std::string AnsiCodePage::fromUtf8(std::string_view text, size_t maxBytes)
{
    std::string out;
    for (size_t i = 0; i < text.size() && out.size() < maxBytes;) {
        auto byte = static_cast<unsigned char>(text[i]);
        int length = byte < 0x80 ? 1 : (byte >> 5) == 6 ? 2
            : (byte >> 4) == 14                         ? 3
            : (byte >> 3) == 30                         ? 4
                                                        : 0;
        // A stray continuation byte or a sequence cut off by the end costs one blank, and decoding
        // resumes at the next byte.
        if (length == 0 || i + length > text.size()) {
            out += ' ';
            ++i;
            continue;
        }
        // The mask strips the length bits of the lead byte: E2 82 AC starts with 2, then 0x82,
        // then 0x20AC.
        char32_t code = length == 1 ? byte : byte & (0x7F >> length);
        for (int k = 1; k < length; ++k)
            code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        out += toByte(code);
        i += length;
    }
    return out;
}

} // namespace kyv::platform
