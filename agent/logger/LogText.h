#pragma once

#include <chrono>
#include <string>
#include <string_view>

// Text forms shared by the agent's log lines and error texts.
namespace kyv::agent::logger {

// A key or value of a log line: as it is, or quoted with backslash escapes
// when it is empty or holds white space, '=', '"' or an unprintable byte.
std::string quoteIfNeeded(std::string_view text);
// The quoted form with backslash escapes.
std::string quote(std::string_view text);

// Local time in RFC 3339 with three fractional digits ("2025-06-01T10:20:30.123+02:00", "Z" for UTC).
std::string rfc3339Millis(std::chrono::system_clock::time_point time);

// "1h2m3.5s", "800µs", "0s": the shortest exact text of a duration.
std::string durationText(std::chrono::nanoseconds duration);

} // namespace kyv::agent::logger
