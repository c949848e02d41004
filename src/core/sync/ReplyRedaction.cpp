/*
 * Blanks secrets in a copy of the text by string search. Both functions find a marker, look for
 * the end of what follows it and erase the part between. Markers and delimiters stay, so a log
 * line still shows that the field was there.
 */
#include "core/sync/ReplyRedaction.h"

#include <algorithm>

namespace {

size_t skipSpace(const std::string& text, size_t at)
{
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\r' || text[at] == '\n'))
        ++at;
    return at;
}

} // namespace

std::string withoutStringMember(const std::string& text, const std::string& name)
{
    const std::string key = "\"" + name + "\"";
    std::string result = text;
    for (size_t at = result.find(key); at != std::string::npos; at = result.find(key, at + 1)) {
        const size_t colon = skipSpace(result, at + key.size());
        if (colon >= result.size() || result[colon] != ':')
            continue;
        const size_t open = skipSpace(result, colon + 1);
        if (open >= result.size() || result[open] != '"')
            continue;
        size_t close = open + 1;
        // A backslash skips two characters, so the escaped quote in "a\"b" does not end the value.
        // That step can pass the end of the text, hence the min below.
        while (close < result.size() && result[close] != '"')
            close += result[close] == '\\' ? 2 : 1;
        result.erase(open + 1, std::min(close, result.size()) - open - 1);
    }
    return result;
}

std::string withoutInlineKeys(const std::string& profile)
{
    std::string result = profile;
    for (const char* tag : {"key", "secret", "tls-auth", "tls-crypt", "tls-crypt-v2", "pkcs12"}) {
        // With the closing bracket in the search, <tls-crypt> cannot match the start of
        // <tls-crypt-v2>.
        const std::string open = "<" + std::string(tag) + ">";
        const std::string close = "</" + std::string(tag) + ">";
        for (size_t at = result.find(open); at != std::string::npos; at = result.find(open, at + open.size())) {
            const size_t from = at + open.size();
            const size_t end = result.find(close, from);
            // An unclosed block hides everything after its tag.
            result.erase(from, end == std::string::npos ? std::string::npos : end - from);
        }
    }
    return result;
}
