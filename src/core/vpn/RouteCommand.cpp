/*
 * Takes a route command apart, checks each word and builds it again from the checked parts. parse
 * accepts one fixed shape and nothing around it; text joins the fields with single blanks, so odd
 * spacing and line ends in the input do not survive.
 */
#include "core/vpn/RouteCommand.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cctype>
#include <vector>

namespace {

// inet_pton takes only the full dotted form with four parts, so "10.1" is refused.
bool isIpv4(const std::string& text)
{
    in_addr out{};
    return ::inet_pton(AF_INET, text.c_str(), &out) == 1;
}

// Ten digits is the length of 4294967295, the largest 32-bit number.
bool isNumber(const std::string& text)
{
    return !text.empty() && text.size() <= 10 && text.find_first_not_of("0123456789") == std::string::npos;
}

std::string lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool isSeparator(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::vector<std::string> words(std::string_view text)
{
    std::vector<std::string> out;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && isSeparator(text[i]))
            ++i;
        const size_t start = i;
        while (i < text.size() && !isSeparator(text[i]))
            ++i;
        if (i > start)
            out.emplace_back(text.substr(start, i - start));
    }
    return out;
}

} // namespace

std::optional<RouteCommand> RouteCommand::parse(std::string_view text)
{
    const std::vector<std::string> word = words(text);
    // Six fixed words are followed by option pairs, so the count is even: one METRIC pair makes 8
    // words. This also guarantees that word[w + 1] exists in the option loop.
    if (word.size() < 6 || word.size() % 2 != 0)
        return std::nullopt;
    if (lower(word[0]) != lower(kRouteExe) || (word[1] != "ADD" && word[1] != "DELETE") || word[3] != "MASK")
        return std::nullopt;
    if (!isIpv4(word[2]) || !isIpv4(word[4]) || !isIpv4(word[5]))
        return std::nullopt;
    RouteCommand parsed{word[1] == "ADD", word[2], word[4], word[5], ""};
    bool metric = false;
    bool index = false;
    for (size_t w = 6; w < word.size(); w += 2) {
        // An unknown word also lands on index here, but the next check refuses it before anything
        // is marked. A repeated option is refused too.
        bool& seen = word[w] == "METRIC" ? metric : index;
        if ((word[w] != "METRIC" && word[w] != "IF") || seen || !isNumber(word[w + 1]))
            return std::nullopt;
        seen = true;
        parsed.options += " " + word[w] + " " + word[w + 1];
    }
    return parsed;
}

std::string RouteCommand::text() const
{
    return std::string(kRouteExe) + (add ? " ADD " : " DELETE ") + destination + " MASK " + mask + " " + gateway + options;
}

RouteCommand RouteCommand::inverted() const
{
    RouteCommand undo = *this;
    // Destination, mask, gateway and options stay the same, so inverting twice gives the first
    // command again.
    undo.add = !add;
    return undo;
}
