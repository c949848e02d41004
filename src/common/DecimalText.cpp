/*
 * Reads a leading decimal number from text into 64 bits, checking the range before each step so
 * that the arithmetic never overflows.
 */
#include "common/DecimalText.h"

#include <cctype>
#include <limits>

std::optional<int64_t> readDecimal(const std::string& text)
{
    size_t at = 0;
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at])))
        ++at;
    bool negative = false;
    if (at < text.size() && (text[at] == '+' || text[at] == '-'))
        negative = text[at++] == '-';
    // A sign must be followed directly by a digit: "-" and "+ 5" read as none.
    if (at >= text.size() || !std::isdigit(static_cast<unsigned char>(text[at])))
        return std::nullopt;
    // Accumulated towards the negative side, which holds one value more.
    int64_t value = 0;
    constexpr int64_t lowest = std::numeric_limits<int64_t>::min();
    for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])); ++at) {
        const int digit = text[at] - '0';
        // The division rounds towards zero. At -922337203685477580 a digit 8 still fits and gives
        // the lowest value, while a 9 makes the bound -922337203685477579 and is refused.
        if (value < (lowest + digit) / 10)
            return std::nullopt;
        value = value * 10 - digit;
    }
    if (negative)
        return value;
    // The lowest value has no positive counterpart, so 9223372036854775808 without a minus is out
    // of range.
    if (value == lowest)
        return std::nullopt;
    return -value;
}
