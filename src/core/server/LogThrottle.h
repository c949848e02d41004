#pragma once

#include <chrono>
#include <cstdint>

// Keeps a line that one client can make the core repeat at will (refused
// commands, unreadable blocks) to one line per interval: the first is
// written, the rest are counted into the next one written.
class LogThrottle {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kInterval{60};

    LogThrottle() = default;
    explicit LogThrottle(Clock::duration interval) : m_interval(interval) { }

    // True when this occurrence is to be written; `skipped` then holds how
    // many were left out since the last one written.
    bool admit(Clock::time_point now, uint64_t& skipped);

private:
    Clock::duration m_interval = kInterval;
    bool m_written = false;
    Clock::time_point m_last{};
    uint64_t m_skipped = 0;
};
