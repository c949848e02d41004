#include "agent/sys/WallClock.h"

#include "platform/system/HostClock.h"

#include <ctime>

namespace kyv::agent::sys {

std::chrono::system_clock::time_point WallClock::Now()
{
    using std::chrono::system_clock;
    // The machine's seconds with the real clock's fraction: the cache's
    // "written after the start" needs more than whole seconds. Read again
    // when a second began between the two readings.
    for (;;) {
        const system_clock::time_point real = system_clock::now();
        const std::int64_t machine = platform::HostClock::unixTime();
        const std::time_t before = system_clock::to_time_t(real);
        if (system_clock::to_time_t(system_clock::now()) == before)
            return real + std::chrono::seconds(machine - static_cast<std::int64_t>(before));
    }
}

} // namespace kyv::agent::sys
