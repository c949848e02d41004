/*
 * Converts between bytes and Base64 text by way of a 24-bit group, which holds three bytes or four
 * 6-bit alphabet indexes. Both directions work in the standard alphabet; the URL-safe characters
 * are swapped in as the encoder's last step and swapped back as the decoder's first.
 */
#include "corelib/Base64.h"

#include <array>
#include <cstdint>

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int indexOf(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

// Pairs from and to by position, so to must be at least as long as from. Characters not in from
// stay as they are.
std::string mapChars(std::string_view text, std::string_view from, std::string_view to)
{
    std::string out(text);
    for (char& c : out) {
        const size_t at = from.find(c);
        if (at != std::string_view::npos)
            c = to[at];
    }
    return out;
}

} // namespace

std::string encodeBase64(std::string_view bytes)
{
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // The uint8_t casts keep a byte of 0x80 or more from sign-extending over its neighbours in
        // the group.
        const uint32_t group = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8) | uint32_t(uint8_t(bytes[i + 2]));
        for (int shift = 18; shift >= 0; shift -= 6)
            out += kAlphabet[(group >> shift) & 0x3F];
    }
    // One byte left over gives two characters and two pads, two bytes give three and one.
    const size_t rest = bytes.size() - i;
    if (rest > 0) {
        uint32_t group = uint32_t(uint8_t(bytes[i])) << 16;
        if (rest == 2)
            group |= uint32_t(uint8_t(bytes[i + 1])) << 8;
        out += kAlphabet[(group >> 18) & 0x3F];
        out += kAlphabet[(group >> 12) & 0x3F];
        out += rest == 2 ? kAlphabet[(group >> 6) & 0x3F] : '=';
        out += '=';
    }
    return toUrlSafeBase64(out);
}

std::string decodeBase64(std::string_view text)
{
    // Line breaks must go first, because indexOf answers -1 for them and the loop would stop
    // there.
    const std::string standard = removeLineBreaks(fromUrlSafeBase64(text));
    std::string out;
    out.reserve(standard.size() / 4 * 3);
    std::array<int, 4> quad{};
    size_t filled = 0;
    for (char c : standard) {
        const int index = indexOf(c);
        if (index < 0)
            break; // "=" included: everything from here on is ignored
        quad[filled++] = index;
        if (filled == 4) {
            const uint32_t group = (uint32_t(quad[0]) << 18) | (uint32_t(quad[1]) << 12) | (uint32_t(quad[2]) << 6) | uint32_t(quad[3]);
            out += char((group >> 16) & 0xFF);
            out += char((group >> 8) & 0xFF);
            out += char(group & 0xFF);
            filled = 0;
        }
    }
    // Two leftover characters carry 12 bits, enough for one byte, and three carry 18, enough for
    // two; the spare low bits are dropped. "TQ" is 19 and 16, which gives 0x4D, "M".
    if (filled >= 2) {
        uint32_t group = (uint32_t(quad[0]) << 18) | (uint32_t(quad[1]) << 12);
        if (filled == 3)
            group |= uint32_t(quad[2]) << 6;
        out += char((group >> 16) & 0xFF);
        if (filled == 3)
            out += char((group >> 8) & 0xFF);
    }
    return out;
}

std::string toUrlSafeBase64(std::string_view text)
{
    return mapChars(text, "+/=", "-_,");
}

std::string fromUrlSafeBase64(std::string_view text)
{
    return mapChars(text, "-_,", "+/=");
}

std::string replaceAll(std::string_view text, std::string_view pattern, std::string_view replacement)
{
    std::string out(text);
    // An empty pattern matches at every position, so the loop below would never end.
    if (pattern.empty())
        return out;
    size_t at = 0;
    while ((at = out.find(pattern, at)) != std::string::npos) {
        out.replace(at, pattern.size(), replacement);
        // Skips the inserted text, so a replacement that contains the pattern is not matched
        // again: "a" to "aa" turns "aba" into "aabaa".
        at += replacement.size();
    }
    return out;
}

std::string removeLineBreaks(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (c != '\n' && c != '\r')
            out += c;
    return out;
}
