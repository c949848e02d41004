#pragma once

#include <chrono>

#include "agent/ticker/Ticker.h"

namespace kyv::agent::ticker {

// Ticks every interval on the steady clock, the first one interval after it
// was made.
class IntervalTicker : public Ticker {
public:
    using Clock = std::chrono::steady_clock;

    explicit IntervalTicker(Clock::duration interval);

    bool wait(const ContextPtr& ctx) override;
    void reset() override;
    void stop() override;

private:
    Clock::duration interval_;
    Clock::time_point next_;
    bool stopped_ = false;
};

} // namespace kyv::agent::ticker
