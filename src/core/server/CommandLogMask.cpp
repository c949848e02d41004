#include "core/server/CommandLogMask.h"

#include <json-c/json.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>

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

// A member name as the JSON reader takes it: "\u0070in" is "pin". Only
// ASCII matters for the secret names; anything else stays a stand-in byte.
std::string decodedName(const std::string& raw)
{
    std::string name;
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '\\' || i + 1 >= raw.size()) {
            name += raw[i];
            continue;
        }
        const char escape = raw[++i];
        if (escape == 'u' && i + 4 < raw.size()) {
            const std::string hex = raw.substr(i + 1, 4);
            char* end = nullptr;
            const unsigned long code = std::strtoul(hex.c_str(), &end, 16);
            if (hex.size() == 4 && end == hex.c_str() + 4) {
                name += code < 0x80 ? char(code) : '?';
                i += 4;
                continue;
            }
        }
        name += escape;
    }
    return name;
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
        const std::string name = end > i + 1 ? decodedName(text.substr(i + 1, end - i - 2)) : std::string();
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

namespace {

json_object* maskedCopy(json_object* value)
{
    if (json_object_is_type(value, json_type_object)) {
        json_object* copy = json_object_new_object();
        json_object_object_foreach(value, name, member)
        {
            json_object_object_add(copy, name,
                                   isSecretMember(name) ? json_object_new_string("********") : maskedCopy(member));
        }
        return copy;
    }
    if (json_object_is_type(value, json_type_array)) {
        json_object* copy = json_object_new_array();
        for (size_t i = 0; i < json_object_array_length(value); ++i)
            json_object_array_add(copy, maskedCopy(json_object_array_get_idx(value, i)));
        return copy;
    }
    return json_object_get(value);
}

} // namespace

std::string maskCommandSecrets(json_object* parsed)
{
    json_object* copy = maskedCopy(parsed);
    std::string text = json_object_to_json_string_ext(copy, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
    json_object_put(copy);
    return text;
}
