/*
 * Formats text arguments through snprintf and fills URL templates by plain text replacement.
 */
#include "common/StringFormat.h"

#include <climits>
#include <cstdio>
#include <stdexcept>

namespace {

template <typename... Args>
std::string formatted(const std::string& format, Args... args)
{
    int count = std::snprintf(nullptr, 0, format.c_str(), args...);
    if (count < 0 || count >= INT_MAX)
        throw std::runtime_error("Error during formatting.");
    // One byte more than the text, because snprintf also writes a terminating null: "a%s" with
    // "bc" counts 3, needs 4 and is cut back to 3 below.
    std::string out(static_cast<size_t>(count) + 1, '\0');
    std::snprintf(out.data(), out.size(), format.c_str(), args...);
    out.resize(static_cast<size_t>(count));
    return out;
}

} // namespace

std::string string_format(const std::string& format, const std::string& first)
{
    return formatted(format, first.c_str());
}

std::string string_format(const std::string& format, const std::string& first, const std::string& second)
{
    return formatted(format, first.c_str(), second.c_str());
}

std::string withHost(const std::string& urlTemplate, const std::string& host)
{
    std::string url = urlTemplate;
    // Plain replacement leaves other percent signs alone, so a template holding "%20" keeps it.
    if (const size_t at = url.find("%s"); at != std::string::npos)
        url.replace(at, 2, host);
    return url;
}
