#include "core/server/CommandLogMask.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace {

constexpr const char* kMasked = "\"********\"";

bool isSecretMember(std::string name)
{
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    if (name == "pin")
        return true;
    static const std::array<const char*, 4> marks = {"key", "token", "secret", "password"};
    return std::any_of(marks.begin(), marks.end(), [&](const char* mark) { return name.find(mark) != std::string::npos; });
}

// The end of the JSON string that opens at `quote` (one past its closing
// quote), or the end of the text for an unterminated one.
size_t stringEnd(const std::string& text, size_t quote)
{
    for (size_t i = quote + 1; i < text.size(); ++i) {
        if (text[i] == '\\')
            ++i;
        else if (text[i] == '"')
            return i + 1;
    }
    return text.size();
}

size_t skipBlanks(const std::string& text, size_t i)
{
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    return i;
}

} // namespace

std::string maskCommandSecrets(const std::string& text)
{
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '"') {
            out += text[i++];
            continue;
        }
        const size_t end = stringEnd(text, i);
        out.append(text, i, end - i);
        const std::string name = end > i + 1 ? text.substr(i + 1, end - i - 2) : std::string();
        size_t next = skipBlanks(text, end);
        i = end;
        if (next >= text.size() || text[next] != ':' || !isSecretMember(name))
            continue;
        out.append(text, i, next + 1 - i);
        next = skipBlanks(text, next + 1);
        size_t valueEnd = next;
        if (valueEnd < text.size() && text[valueEnd] == '"') {
            valueEnd = stringEnd(text, valueEnd);
        } else {
            while (valueEnd < text.size() && std::string_view(",}]\r\n").find(text[valueEnd]) == std::string_view::npos)
                ++valueEnd;
        }
        out += kMasked;
        i = valueEnd;
    }
    return out;
}
