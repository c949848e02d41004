#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "agent/messenger/broker/OneShot.h"
#include "agent/typedefs/Context.h"

namespace kyv::agent::broker {

// Waits for the first of several events: contexts ending and signals firing
// wake the waiter, which then asks its own condition which one it was.
class Waiter {
public:
    using Clock = std::chrono::steady_clock;

    Waiter();
    ~Waiter();
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    Waiter& on(const ContextPtr& ctx);
    Waiter& on(const OneShotPtr& signal);

    // Waits until ready() holds or the time has come; returns ready().
    bool waitUntil(Clock::time_point until, const std::function<bool()>& ready);
    void wait(const std::function<bool()>& ready);

private:
    struct State {
        std::mutex mu;
        std::condition_variable cv;
    };
    std::function<void()> waker() const;

    std::shared_ptr<State> st_;
    std::vector<std::function<void()>> unhooks_;
};

} // namespace kyv::agent::broker
