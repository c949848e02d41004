#pragma once

#include <ctime>

namespace kyv::platform {

// A moment in the machine's time zone, as SystemTimeToTzSpecificLocalTime
// gives it on Windows; safe to call from several threads at once.
class LocalTime {
public:
    static std::tm of(std::time_t moment);
};

} // namespace kyv::platform
