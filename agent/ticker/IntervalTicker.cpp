/*
 * Delivers periodic ticks by sleeping until the next due time or the end of the context, whichever
 * comes first.
 */
#include "agent/ticker/IntervalTicker.h"

#include "agent/messenger/broker/Waiter.h"

namespace kyv::agent::ticker {

// The interval must be above zero, because wait() adds it until next_ has passed the current time.
IntervalTicker::IntervalTicker(Clock::duration interval) : interval_(interval), next_(Clock::now() + interval) { }

bool IntervalTicker::wait(const ContextPtr& ctx)
{
    for (;;) {
        if (ctx->done()) return false;
        const auto now = Clock::now();
        // With a 10 s interval, next_ at 10 and now at 35, next_ moves to 40, which keeps the
        // original rhythm.
        if (!stopped_ && now >= next_) {
            // Whatever was missed meanwhile counts as this one tick.
            while (next_ <= now) next_ += interval_;
            return true;
        }
        broker::Waiter waiter;
        waiter.on(ctx);
        if (stopped_) waiter.wait([&] { return ctx->done(); });
        else waiter.waitUntil(next_, [&] { return ctx->done(); });
    }
}

void IntervalTicker::reset()
{
    next_ = Clock::now() + interval_;
}

void IntervalTicker::stop()
{
    stopped_ = true;
}

} // namespace kyv::agent::ticker
