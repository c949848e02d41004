/*
 * Converts Unix time to UTC calendar fields and back.
 */
#include "platform/system/UtcTime.h"

namespace kyv::platform {

std::tm UtcTime::of(std::time_t moment)
{
    std::tm utc{};
    gmtime_r(&moment, &utc);
    return utc;
}

std::time_t UtcTime::toTime(std::tm calendar)
{
    // timegm normalises this by-value copy; the caller's fields stay unchanged.
    return timegm(&calendar);
}

} // namespace kyv::platform
