/*
 * Picks a random delay whose upper bound doubles with power until cap limits it. Power 3, base 5
 * and cap 60 give a result from 5 to 13.
 */
#include "core/sync/ExponentialBackoff.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

int exponentialBackoff(int power, int base, int cap)
{
    // The system time in 100 ns units, as the Windows file time counts it.
    const auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count() /
        100;
    std::mt19937 generator(static_cast<uint32_t>(ticks));
    const double exponential = std::pow(2.0, power);
    // Converting a double beyond the int range is undefined, so from power 31 on the span simply
    // stays at cap.
    int span = cap;
    if (exponential <= static_cast<double>(std::numeric_limits<int>::max()))
        span = std::min(static_cast<int>(exponential), cap);
    // A negative cap is raised to 0, because the distribution needs ordered bounds.
    std::uniform_int_distribution<int> draw(0, std::max(span, 0));
    return base + draw(generator);
}
