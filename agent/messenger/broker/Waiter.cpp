/*
 * Sleeps on a shared State that the hooks placed by on() wake, and asks ready() again after each
 * wake; the destructor takes the hooks out.
 */
#include "agent/messenger/broker/Waiter.h"

namespace kyv::agent::broker {

Waiter::Waiter() : st_(std::make_shared<State>()) {}

Waiter::~Waiter()
{
    for (auto& unhook : unhooks_) unhook();
}

std::function<void()> Waiter::waker() const
{
    // Hooks may run after this waiter is gone: they hold the state only.
    std::shared_ptr<State> st = st_;
    return [st] {
        // Taking the mutex keeps a wake from falling between a failed ready() check and the sleep,
        // where it would be lost.
        std::lock_guard lock(st->mu);
        st->cv.notify_all();
    };
}

Waiter& Waiter::on(const ContextPtr& ctx)
{
    std::uint64_t id = ctx->onDone(waker());
    if (id) unhooks_.push_back([ctx, id] { ctx->removeOnDone(id); });
    return *this;
}

Waiter& Waiter::on(const OneShotPtr& signal)
{
    std::uint64_t id = signal->onFire(waker());
    if (id) unhooks_.push_back([signal, id] { signal->removeOnFire(id); });
    return *this;
}

bool Waiter::waitUntil(Clock::time_point until, const std::function<bool()>& ready)
{
    // ready() runs with this mutex held, so it must not call on() with a fired signal, whose hook
    // would lock it again.
    std::unique_lock lock(st_->mu);
    return st_->cv.wait_until(lock, until, ready);
}

void Waiter::wait(const std::function<bool()>& ready)
{
    std::unique_lock lock(st_->mu);
    st_->cv.wait(lock, ready);
}

} // namespace kyv::agent::broker
