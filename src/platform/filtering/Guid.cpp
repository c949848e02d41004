/*
 * Converts GUIDs to and from their 36-character text form. parse checks the whole shape before
 * converting anything, so malformed text gives nullopt rather than an exception or a partly filled
 * value.
 */
#include "platform/filtering/Guid.h"

#include <cctype>
#include <cstdio>

namespace kyv::platform {

std::string Guid::toString() const
{
    // 32 digits, 4 dashes and the terminating null.
    char text[37];
    std::snprintf(text, sizeof text, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", data1, data2, data3, data4[0],
                  data4[1], data4[2], data4[3], data4[4], data4[5], data4[6], data4[7]);
    return text;
}

std::optional<Guid> Guid::parse(std::string_view text)
{
    if (text.size() == 38 && text.front() == '{' && text.back() == '}')
        text = text.substr(1, 36);
    if (text.size() != 36)
        return std::nullopt;
    std::string digits;
    for (size_t i = 0; i < text.size(); ++i) {
        // Dashes must stand at exactly these positions, and nowhere else.
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash != (text[i] == '-'))
            return std::nullopt;
        if (!dash) {
            if (!std::isxdigit(static_cast<unsigned char>(text[i])))
                return std::nullopt;
            digits.push_back(text[i]);
        }
    }
    // Offsets count hex digits with the dashes removed: data4[0] comes from digits 16 and 17,
    // data4[7] from 30 and 31.
    auto number = [&](size_t at, size_t count) { return std::stoull(digits.substr(at, count), nullptr, 16); };
    Guid guid;
    guid.data1 = static_cast<uint32_t>(number(0, 8));
    guid.data2 = static_cast<uint16_t>(number(8, 4));
    guid.data3 = static_cast<uint16_t>(number(12, 4));
    for (size_t i = 0; i < 8; ++i)
        guid.data4[i] = static_cast<uint8_t>(number(16 + 2 * i, 2));
    return guid;
}

} // namespace kyv::platform
