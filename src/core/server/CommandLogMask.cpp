/*
 * Makes command text fit for the log in one of two ways. Text that parses as a JSON object is
 * rebuilt with its secret members masked and printed again; anything else, a JSON array included,
 * is cut at the earliest place where a secret's name could begin. Both ways ignore letter case.
 */
#include "core/server/CommandLogMask.h"

#include <json-c/json.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <vector>

namespace {

constexpr const char* kMasked = "********";

// "pin" has to stay first, because isSecretMember skips the first entry in its substring search.
constexpr std::array<const char*, 5> kSecretMarks = {"pin", "key", "token", "secret", "password"};

bool isSecretMember(std::string name)
{
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    // "pin" counts only as the whole name, since words such as "mapping" contain it.
    if (name == "pin")
        return true;
    return std::any_of(kSecretMarks.begin() + 1, kSecretMarks.end(),
                       [&](const char* mark) { return name.find(mark) != std::string::npos; });
}

// Where in text a secret's name could begin, escapes read as the JSON reader
// reads them ("\u0070" is "p", "\p" is "p") and letters in any case; npos
// when nowhere.
size_t firstSecretMark(const std::string& text)
{
    std::string decoded;
    std::vector<size_t> from;
    for (size_t i = 0; i < text.size(); ++i) {
        const size_t at = i;
        char c = text[i];
        if (c == '\\' && i + 1 < text.size()) {
            c = text[++i];
            if (c == 'u' && i + 4 < text.size()) {
                const std::string hex = text.substr(i + 1, 4);
                if (std::all_of(hex.begin(), hex.end(), [](unsigned char digit) { return std::isxdigit(digit); })) {
                    const unsigned long code = std::strtoul(hex.c_str(), nullptr, 16);
                    // The marks are plain ASCII, so a code from 0x80 up can be part of none and
                    // any filler will do.
                    c = code < 0x80 ? char(code) : '?';
                    i += 4;
                }
            }
        }
        decoded += char(std::tolower(static_cast<unsigned char>(c)));
        from.push_back(at);
    }
    size_t first = std::string::npos;
    for (const char* mark : kSecretMarks) {
        const size_t found = decoded.find(mark);
        if (found != std::string::npos)
            first = std::min(first, from[found]);
    }
    return first;
}

} // namespace

std::string maskCommandSecrets(const std::string& text)
{
    json_object* parsed = json_tokener_parse(text.c_str());
    if (parsed && json_object_is_type(parsed, json_type_object)) {
        std::string masked = maskCommandSecrets(parsed);
        json_object_put(parsed);
        return masked;
    }
    // Releases a parsed value that is no object; for null it does nothing.
    json_object_put(parsed);
    const size_t mark = firstSecretMark(text);
    return mark == std::string::npos ? text : text.substr(0, mark) + kMasked;
}

namespace {

json_object* maskedCopy(json_object* value)
{
    if (json_object_is_type(value, json_type_object)) {
        json_object* copy = json_object_new_object();
        json_object_object_foreach(value, name, member)
        {
            // A secret member is replaced without being descended into, so an object or array
            // under such a name vanishes whole.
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
    // Plain values are shared with the original by raising their reference count, so releasing the
    // copy leaves the caller's tree intact. A JSON null is a null pointer and stays one.
    return json_object_get(value);
}

} // namespace

std::string maskCommandSecrets(json_object* parsed)
{
    json_object* copy = maskedCopy(parsed);
    // The returned characters belong to the copy, so they are taken into a string before it is
    // released.
    std::string text = json_object_to_json_string_ext(copy, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
    json_object_put(copy);
    return text;
}
