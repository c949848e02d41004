#include "agent/sys/WallClock.h"

#include "platform/system/HostClock.h"

namespace kyv::agent::sys {

std::chrono::system_clock::time_point WallClock::Now()
{
    return std::chrono::system_clock::time_point(std::chrono::seconds(platform::HostClock::unixTime()));
}

} // namespace kyv::agent::sys
