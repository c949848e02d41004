/*
 * Setting the flag and taking the callback map are one locked step, so a callback is either in
 * that map or runs at once in onFire.
 */
#include "agent/messenger/broker/OneShot.h"

namespace kyv::agent::broker {

void OneShot::fire()
{
    std::map<std::uint64_t, std::function<void()>> callbacks;
    {
        std::lock_guard lock(mu_);
        if (fired_) return;
        fired_ = true;
        callbacks.swap(callbacks_);
    }
    cv_.notify_all();
    // No lock is held here, so a callback may call fired() or removeOnFire() on this object
    // without deadlock.
    for (auto& [id, fn] : callbacks) fn();
}

bool OneShot::fired() const
{
    std::lock_guard lock(mu_);
    return fired_;
}

void OneShot::wait() const
{
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return fired_; });
}

bool OneShot::waitFor(Clock::duration timeout) const
{
    return waitUntil(Clock::now() + timeout);
}

bool OneShot::waitUntil(Clock::time_point until) const
{
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, until, [this] { return fired_; });
}

std::uint64_t OneShot::onFire(std::function<void()> fn)
{
    {
        std::lock_guard lock(mu_);
        if (!fired_) {
            std::uint64_t id = nextId_++;
            callbacks_.emplace(id, std::move(fn));
            return id;
        }
    }
    fn();
    // Stored ids start at 1, so 0 tells the caller that nothing is left to remove.
    return 0;
}

void OneShot::removeOnFire(std::uint64_t id)
{
    std::lock_guard lock(mu_);
    callbacks_.erase(id);
}

} // namespace kyv::agent::broker
