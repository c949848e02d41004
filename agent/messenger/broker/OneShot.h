#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace kyv::agent::broker {

// An event fired once and never reset; any number of threads may wait on it.
class OneShot {
public:
    using Clock = std::chrono::steady_clock;

    // Only the first call has an effect.
    void fire();
    bool fired() const;
    void wait() const;
    // True when the signal fired within the time.
    bool waitFor(Clock::duration timeout) const;
    bool waitUntil(Clock::time_point until) const;

    // Runs fn once when the signal fires, on the firing thread (at once when
    // it has fired already). Callbacks may still be running after
    // removeOnFire returns, so they must own what they touch.
    std::uint64_t onFire(std::function<void()> fn);
    void removeOnFire(std::uint64_t id);

private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    bool fired_ = false;
    std::uint64_t nextId_ = 1;
    std::map<std::uint64_t, std::function<void()>> callbacks_;
};

using OneShotPtr = std::shared_ptr<OneShot>;

} // namespace kyv::agent::broker
