/*
 * Lets a test drive a run loop one tick at a time instead of by the clock. The loop's ticker
 * forwards to a control object shared with the test, and one mutex and condition variable carry
 * signals both ways: ticks to the loop, the count of its waits to the test.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "agent/ticker/Ticker.h"
#include "agent/typedefs/Context.h"

namespace tickertest {

// The ticks of a test: the run loop waits for them and the test sees when it
// is back waiting.
class TickControl {
public:
    void tick()
    {
        std::lock_guard lock(mu_);
        // A flag, not a count: two ticks before the loop takes one release a single wait, while a
        // tick sent early is kept for the next wait.
        pending_ = true;
        cv_.notify_all();
    }
    // Until the run loop has started waiting for the count-th time.
    bool waitForWaits(int count)
    {
        std::unique_lock lock(mu_);
        // The count runs from construction: once the first tick is handled and the loop waits
        // again, it is 2.
        return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return waits_ >= count; });
    }
    int resets() const
    {
        std::lock_guard lock(mu_);
        return resets_;
    }

    bool wait(const kyv::agent::ContextPtr& ctx)
    {
        auto hook = ctx->onDone([this] {
            std::lock_guard lock(mu_);
            cv_.notify_all();
        });
        std::unique_lock lock(mu_);
        ++waits_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return pending_ || ctx->done(); });
        // The hook locks mu_ too, so it is removed with the mutex free.
        lock.unlock();
        ctx->removeOnDone(hook);
        lock.lock();
        // Cancellation wins over a pending tick.
        if (ctx->done()) return false;
        pending_ = false;
        return true;
    }
    void reset()
    {
        std::lock_guard lock(mu_);
        ++resets_;
    }

private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool pending_ = false;
    int waits_ = 0;
    int resets_ = 0;
};

class ManualTicker : public kyv::agent::ticker::Ticker {
public:
    explicit ManualTicker(std::shared_ptr<TickControl> control) : control_(std::move(control)) { }
    bool wait(const kyv::agent::ContextPtr& ctx) override { return control_->wait(ctx); }
    void reset() override { control_->reset(); }
    void stop() override { }

private:
    std::shared_ptr<TickControl> control_;
};

} // namespace tickertest
