#include "agent/logger/LogText.h"

#include <cstdint>
#include <cstdio>
#include <ctime>

#include "platform/system/LocalTime.h"

namespace kyv::agent::logger {

namespace {
bool needsQuoting(std::string_view text)
{
    if (text.empty()) return true;
    for (unsigned char c : text) {
        if (c <= ' ' || c == '=' || c == '"' || c == 0x7f) return true;
    }
    return false;
}

// "1.500" -> "1.5", "2.000" -> "2": the fraction without trailing zeros.
std::string withFraction(std::uint64_t whole, std::uint64_t fraction, int digits)
{
    std::string text = std::to_string(whole);
    if (fraction == 0) return text;
    std::string frac = std::to_string(fraction);
    frac.insert(0, static_cast<std::size_t>(digits) - frac.size(), '0');
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    return text + "." + frac;
}
} // namespace

std::string quote(std::string_view text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\v': out += "\\v"; break;
        default:
            if (c < ' ' || c == 0x7f) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\x%02x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
    return out;
}

std::string quoteIfNeeded(std::string_view text)
{
    return needsQuoting(text) ? quote(text) : std::string(text);
}

std::string rfc3339Millis(std::chrono::system_clock::time_point time)
{
    using namespace std::chrono;
    auto ms = duration_cast<milliseconds>(time.time_since_epoch()).count();
    std::time_t secs = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
    int millis = static_cast<int>(ms - static_cast<long long>(secs) * 1000);
    const std::tm local = kyv::platform::LocalTime::of(secs);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
    std::string out = buf;
    std::snprintf(buf, sizeof buf, ".%03d", millis);
    out += buf;
    long offset = local.tm_gmtoff;
    if (offset == 0) return out + "Z";
    char sign = offset < 0 ? '-' : '+';
    if (offset < 0) offset = -offset;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, offset / 3600, (offset % 3600) / 60);
    return out + buf;
}

std::string durationText(std::chrono::nanoseconds duration)
{
    std::int64_t ns = duration.count();
    if (ns == 0) return "0s";
    std::string sign = ns < 0 ? "-" : "";
    std::uint64_t u = ns < 0 ? static_cast<std::uint64_t>(-(ns + 1)) + 1 : static_cast<std::uint64_t>(ns);
    if (u < 1000) return sign + std::to_string(u) + "ns";
    if (u < 1000000) return sign + withFraction(u / 1000, u % 1000, 3) + "µs";
    if (u < 1000000000) return sign + withFraction(u / 1000000, u % 1000000, 6) + "ms";
    std::uint64_t secs = u / 1000000000;
    std::uint64_t frac = u % 1000000000;
    std::string out = sign;
    if (secs >= 3600) out += std::to_string(secs / 3600) + "h";
    if (secs >= 60) out += std::to_string(secs / 60 % 60) + "m";
    out += withFraction(secs % 60, frac, 9) + "s";
    return out;
}

} // namespace kyv::agent::logger
