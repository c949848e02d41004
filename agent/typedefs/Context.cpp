#include "agent/typedefs/Context.h"

#include <thread>
#include <vector>

namespace kyv::agent {

// One thread ends every context whose deadline has passed, so that waiters
// and callbacks see the end without polling. It wakes only for a deadline
// that has come: a context that ends or goes away first takes its deadline
// back, and a new deadline wakes the thread only when it comes before the
// one the thread sleeps towards.
class DeadlineTimer {
public:
    static DeadlineTimer& instance()
    {
        // Never destroyed: contexts may still end while static objects go away.
        static DeadlineTimer* timer = new DeadlineTimer();
        return *timer;
    }

    // The id for remove(); never 0.
    std::uint64_t add(Context::Clock::time_point when, const std::weak_ptr<Context>& ctx)
    {
        std::lock_guard lock(mu_);
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        const std::uint64_t id = nextId_++;
        byId_.emplace(id, pending_.emplace(when, Entry{ctx, id}));
        if (when < wakeAt_) cv_.notify_one();
        return id;
    }

    void remove(std::uint64_t id)
    {
        std::lock_guard lock(mu_);
        auto found = byId_.find(id);
        if (found == byId_.end()) return;
        pending_.erase(found->second);
        byId_.erase(found);
    }

private:
    struct Entry {
        std::weak_ptr<Context> ctx;
        std::uint64_t id;
    };
    using Pending = std::multimap<Context::Clock::time_point, Entry>;

    void run()
    {
        std::unique_lock lock(mu_);
        for (;;) {
            if (pending_.empty()) {
                wakeAt_ = Context::Clock::time_point::max();
                cv_.wait(lock);
                continue;
            }
            auto first = pending_.begin();
            if (Context::Clock::now() < first->first) {
                wakeAt_ = first->first;
                cv_.wait_until(lock, wakeAt_);
                continue;
            }
            std::weak_ptr<Context> weak = first->second.ctx;
            byId_.erase(first->second.id);
            pending_.erase(first);
            lock.unlock();
            if (auto ctx = weak.lock()) ctx->end(Context::deadlineExceeded());
            lock.lock();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    Pending pending_;
    std::map<std::uint64_t, Pending::iterator> byId_;
    std::uint64_t nextId_ = 1;
    // What the thread sleeps towards; max while it has nothing to wait for
    // (and before it first waits, so that the first deadline wakes it).
    Context::Clock::time_point wakeAt_ = Context::Clock::time_point::max();
    std::thread thread_;
};

Context::Context(Private, ContextPtr parent, std::optional<Clock::time_point> deadline)
    : parent_(std::move(parent)), deadline_(deadline)
{
}

Context::~Context()
{
    if (parent_ && parentHook_) parent_->removeOnDone(parentHook_);
    if (const std::uint64_t timer = timerId_.exchange(0)) DeadlineTimer::instance().remove(timer);
}

const Error& Context::canceled()
{
    static const Error e = Error::make("context canceled");
    return e;
}

const Error& Context::deadlineExceeded()
{
    static const Error e = Error::make("context deadline exceeded");
    return e;
}

ContextPtr Context::background()
{
    static const ContextPtr root = std::make_shared<Context>(Private{}, nullptr, std::nullopt);
    return root;
}

std::pair<ContextPtr, CancelFunc> Context::makeChild(const ContextPtr& parent, std::optional<Clock::time_point> deadline)
{
    ContextPtr base = parent ? parent : background();
    auto ctx = std::make_shared<Context>(Private{}, base, deadline);
    ctx->attachToParent();
    if (deadline) {
        if (Clock::now() >= *deadline) ctx->end(deadlineExceeded());
        else ctx->timerId_ = DeadlineTimer::instance().add(*deadline, ctx);
    }
    std::weak_ptr<Context> weak = ctx;
    CancelFunc cancel = [weak] {
        if (auto c = weak.lock()) c->end(canceled());
    };
    return {ctx, cancel};
}

void Context::attachToParent()
{
    std::weak_ptr<Context> weak = weak_from_this();
    Context* parent = parent_.get();
    std::uint64_t id = parent->onDone([weak, parent] {
        if (auto self = weak.lock()) self->end(parent->err());
    });
    std::lock_guard lock(mu_);
    parentHook_ = id;
}

std::pair<ContextPtr, CancelFunc> Context::withCancel(const ContextPtr& parent)
{
    return makeChild(parent, std::nullopt);
}

std::pair<ContextPtr, CancelFunc> Context::withDeadline(const ContextPtr& parent, Clock::time_point deadline)
{
    ContextPtr base = parent ? parent : background();
    // An earlier deadline of the parent ends the child first anyway.
    if (base->deadline_ && *base->deadline_ <= deadline) return makeChild(base, std::nullopt);
    return makeChild(base, deadline);
}

std::pair<ContextPtr, CancelFunc> Context::withTimeout(const ContextPtr& parent, Clock::duration timeout)
{
    return withDeadline(parent, Clock::now() + timeout);
}

void Context::end(const Error& reason)
{
    std::map<std::uint64_t, std::function<void()>> callbacks;
    {
        std::lock_guard lock(mu_);
        if (err_) return;
        err_ = reason ? reason : canceled();
        callbacks.swap(callbacks_);
    }
    cv_.notify_all();
    // An end before the deadline takes the deadline back from the timer.
    if (const std::uint64_t timer = timerId_.exchange(0)) DeadlineTimer::instance().remove(timer);
    for (auto& [id, fn] : callbacks) fn();
    // The parent no longer needs to tell this context anything.
    if (parent_) {
        std::uint64_t hook;
        {
            std::lock_guard lock(mu_);
            hook = std::exchange(parentHook_, 0);
        }
        if (hook) parent_->removeOnDone(hook);
    }
}

bool Context::done() const
{
    std::lock_guard lock(mu_);
    return static_cast<bool>(err_);
}

Error Context::err() const
{
    std::lock_guard lock(mu_);
    return err_;
}

void Context::wait() const
{
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return static_cast<bool>(err_); });
}

bool Context::waitFor(Clock::duration timeout) const
{
    return waitUntil(Clock::now() + timeout);
}

bool Context::waitUntil(Clock::time_point until) const
{
    std::unique_lock lock(mu_);
    return cv_.wait_until(lock, until, [this] { return static_cast<bool>(err_); });
}

std::uint64_t Context::onDone(std::function<void()> fn)
{
    {
        std::lock_guard lock(mu_);
        if (!err_) {
            std::uint64_t id = nextId_++;
            callbacks_.emplace(id, std::move(fn));
            return id;
        }
    }
    fn();
    return 0;
}

void Context::removeOnDone(std::uint64_t id)
{
    std::lock_guard lock(mu_);
    callbacks_.erase(id);
}

} // namespace kyv::agent
