#pragma once

#include <chrono>
#include <cstdint>

namespace kyv::platform {

// The wall clock and the sleeps of the background services. On the
// simulated host the machine fact "clock_rate" (read once per process) makes
// both run that many times faster than real time, and "clock_offset" moves
// the clock (read at each call, so that a test can set it back while a
// program runs); on a real machine they are the system clock and Sleep.
class HostClock {
public:
    // Seconds since 1970.
    static int64_t unixTime();
    static void sleepFor(std::chrono::milliseconds interval);
    // The real time that an interval of this clock lasts.
    static std::chrono::milliseconds realTime(std::chrono::milliseconds interval);
    static unsigned rate();
};

} // namespace kyv::platform
