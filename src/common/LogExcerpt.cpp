#include "common/LogExcerpt.h"

std::string logExcerpt(std::string_view text)
{
    if (text.size() <= kLogExcerptBytes)
        return std::string(text);
    size_t cut = kLogExcerptBytes;
    // Never half a UTF-8 sequence: back off over its continuation bytes.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    return std::string(text.substr(0, cut)) + " ... (" + std::to_string(text.size()) + " bytes in all)";
}
