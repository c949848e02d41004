#pragma once

#include <chrono>
#include <cstdint>

namespace kyv::agent::sys {

// The machine's wall clock as every program of the product reads it, so that
// the agent's once-a-day rules follow the same clock as the services'.
class WallClock {
public:
    static std::chrono::system_clock::time_point Now();
};

} // namespace kyv::agent::sys
