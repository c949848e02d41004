/*
 * Splits a configuration line into words with a small state machine and answers questions about
 * the result. The words come first: the option name and the tag of an inline block are taken from
 * them, while the end of a block is looked for in the raw line, where quotes and escapes have no
 * meaning.
 */
#include "core/protection/OvpnLineReader.h"

#include <cctype>

namespace {

// Zero counts as a blank so that the end mark closes an unquoted word.
bool blank(char c)
{
    return c == '\0' || std::isspace(static_cast<unsigned char>(c));
}

enum class State { Between,
                   Unquoted,
                   DoubleQuoted,
                   SingleQuoted };

} // namespace

std::optional<std::vector<std::string>> OvpnLineReader::words(std::string_view line)
{
    std::vector<std::string> out;
    std::string word;
    State state = State::Between;
    bool escaped = false;
    // The end of the line is read as one more blank, as openvpn reads its
    // terminating zero.
    for (size_t at = 0; at <= line.size(); ++at) {
        const char in = at < line.size() ? line[at] : '\0';
        if (in == '\0' && at < line.size())
            return std::nullopt;
        if (!escaped && in == '\\' && state != State::SingleQuoted) {
            escaped = true;
            continue;
        }
        bool take = false;
        bool done = false;
        switch (state) {
        case State::Between:
            if (blank(in))
                break;
            // Checked only between words, so a#b stays one word.
            if (in == ';' || in == '#')
                return out;
            if (!escaped && in == '"') {
                state = State::DoubleQuoted;
            } else if (!escaped && in == '\'') {
                state = State::SingleQuoted;
            } else {
                // An escaped double quote lands here and becomes the first character of an
                // unquoted word.
                take = true;
                state = State::Unquoted;
            }
            break;
        case State::Unquoted:
            if (!escaped && blank(in))
                done = true;
            else
                take = true;
            break;
        case State::DoubleQuoted:
            // The closing quote ends the word without a blank: "a"b gives a and b, and "" gives an
            // empty word.
            if (!escaped && in == '"')
                done = true;
            else if (in == '\0')
                return std::nullopt;
            else
                take = true;
            break;
        case State::SingleQuoted:
            if (in == '\'')
                done = true;
            else if (in == '\0')
                return std::nullopt;
            else
                take = true;
            break;
        }
        // Only a backslash, a double quote or a blank may be escaped.
        if (escaped && take && !(in == '\\' || in == '"' || blank(in)))
            return std::nullopt;
        escaped = false;
        if (take)
            word += in;
        if (done) {
            out.push_back(std::move(word));
            // A moved-from string has no specified content, so it is emptied before reuse.
            word.clear();
            state = State::Between;
        }
    }
    // Still open here means that a backslash escaped the end mark of an unquoted word, as in a
    // line ending in abc\.
    if (state != State::Between)
        return std::nullopt;
    return out;
}

std::string_view OvpnLineReader::optionName(std::string_view first)
{
    // A bare "--" is kept as it is, since no name would remain.
    if (first.size() >= 3 && first.starts_with("--"))
        first.remove_prefix(2);
    return first;
}

std::optional<std::string> OvpnLineReader::blockTag(const std::vector<std::string>& words)
{
    if (words.size() != 1)
        return std::nullopt;
    const std::string_view name = optionName(words[0]);
    // The length test also keeps front() and back() off an empty name.
    if (name.size() < 2 || name.front() != '<' || name.back() != '>')
        return std::nullopt;
    return std::string(name.substr(1, name.size() - 2));
}

bool OvpnLineReader::closesBlock(std::string_view line, const std::string& tag)
{
    size_t at = 0;
    while (at < line.size() && std::isspace(static_cast<unsigned char>(line[at])))
        ++at;
    // Only the start has to match, so text after the closing tag does not keep the block open.
    return line.substr(at).starts_with("</" + tag + ">");
}
