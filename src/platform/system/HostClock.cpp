/*
 * Runs a clock that can go faster than real time and shortens waits by the same factor. The first
 * call of any method fixes the origin and the rate for the rest of the process.
 */
#include "platform/system/HostClock.h"

#include "platform/sim/MachineFacts.h"
#include "platform/system/SystemInfo.h"

#include <algorithm>
#include <ctime>
#include <exception>
#include <string>
#include <thread>

namespace kyv::platform {

namespace {

struct Start {
    int64_t unixSeconds;
    std::chrono::steady_clock::time_point steady;
    unsigned rate;
};

const Start& start()
{
    static const Start theStart = [] {
        unsigned rate = 1;
        try {
            const long long value = std::stoll(MachineFacts::get("clock_rate"));
            // Missing, unreadable or out-of-range values leave the rate at 1, so it stays within 1
            // to 1000 and is fit to divide by.
            if (value > 1 && value <= 1000)
                rate = static_cast<unsigned>(value);
        } catch (const std::exception&) {
        }
        return Start{static_cast<int64_t>(std::time(nullptr)), std::chrono::steady_clock::now(), rate};
    }();
    return theStart;
}

} // namespace

unsigned HostClock::rate()
{
    return start().rate;
}

int64_t HostClock::unixTime()
{
    const Start& origin = start();
    if (origin.rate == 1)
        return SystemInfo::unixTime();
    int64_t offset = 0;
    try {
        offset = std::stoll(MachineFacts::get("clock_offset"));
    } catch (const std::exception&) {
    }
    const auto elapsed = std::chrono::steady_clock::now() - origin.steady;
    // Scaled in milliseconds before the division, to keep fractions of a second: at rate 60, 2500
    // ms become 150000 ms, or 150 s. The steady clock keeps changes of the system time out.
    const auto scaled = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() * origin.rate;
    return origin.unixSeconds + scaled / 1000 + offset;
}

std::chrono::milliseconds HostClock::realTime(std::chrono::milliseconds interval)
{
    const unsigned scale = rate();
    if (scale == 1 || interval.count() <= 0)
        return interval;
    // At rate 60, 1000 ms become 16 ms, while 30 ms would become 0; the minimum of 1 keeps a short
    // wait from turning into a busy loop.
    return std::chrono::milliseconds(std::max<long long>(1, interval.count() / scale));
}

void HostClock::sleepFor(std::chrono::milliseconds interval)
{
    std::this_thread::sleep_for(realTime(interval));
}

} // namespace kyv::platform
