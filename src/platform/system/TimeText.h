#pragma once

#include <ctime>

namespace kyv::platform {

// Reads calendar fields out of a date text by a strftime-like format
// (English day and month names, %e, two-digit %y), what std::get_time does
// for a Windows program.
class TimeText {
public:
    // Where the text continues after the format; null when it does not match.
    static const char* parse(const char* text, const char* format, std::tm& out);
};

} // namespace kyv::platform
