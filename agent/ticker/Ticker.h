#pragma once

#include "agent/typedefs/Context.h"

namespace kyv::agent::ticker {

// The rhythm of a component's periodic work. Only its own loop uses a
// ticker, so it needs no lock of its own.
class Ticker {
public:
    virtual ~Ticker() = default;
    // Waits for the next tick; false when ctx ended first. Ticks missed while
    // nobody waited are dropped but one, which is delivered at once.
    virtual bool wait(const ContextPtr& ctx) = 0;
    // The next tick comes a full interval from now.
    virtual void reset() = 0;
    virtual void stop() = 0;
};

} // namespace kyv::agent::ticker
