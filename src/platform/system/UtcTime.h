#pragma once

#include <ctime>

namespace kyv::platform {

// Calendar time in UTC, as gmtime_s and _mkgmtime give it on Windows; safe
// to call from several threads at once.
class UtcTime {
public:
    static std::tm of(std::time_t moment);

    // The moment a UTC calendar time names (fields out of range are carried
    // over); -1 when it cannot be told.
    static std::time_t toTime(std::tm calendar);
};

} // namespace kyv::platform
