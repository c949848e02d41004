#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "agent/typedefs/Error.h"

namespace kyv::agent {

class Context;
using ContextPtr = std::shared_ptr<Context>;
using CancelFunc = std::function<void()>;

// A cancellation context: every blocking operation of the agent takes one.
// It ends once, either because somebody cancelled it (or its parent ended)
// or because its deadline passed; err() then tells which. A child ends with
// its parent and never outlives the parent's deadline.
class Context : public std::enable_shared_from_this<Context> {
public:
    using Clock = std::chrono::steady_clock;

    // The root: never cancelled, no deadline.
    static ContextPtr background();
    static std::pair<ContextPtr, CancelFunc> withCancel(const ContextPtr& parent);
    static std::pair<ContextPtr, CancelFunc> withDeadline(const ContextPtr& parent, Clock::time_point deadline);
    static std::pair<ContextPtr, CancelFunc> withTimeout(const ContextPtr& parent, Clock::duration timeout);

    // The reasons a context ends; compare with Error::is().
    static const Error& canceled();         // "context canceled"
    static const Error& deadlineExceeded(); // "context deadline exceeded"

    bool done() const;
    // No error while the context runs, then canceled() or deadlineExceeded().
    Error err() const;
    std::optional<Clock::time_point> deadline() const { return deadline_; }

    void wait() const;
    // True when the context ended within the time.
    bool waitFor(Clock::duration timeout) const;
    bool waitUntil(Clock::time_point until) const;

    // Runs fn once when the context ends, on the thread that ends it (at once
    // on this thread when it has ended already). Keep fn short and do not
    // call back into this context's onDone/removeOnDone from it.
    std::uint64_t onDone(std::function<void()> fn);
    // Forgets a callback that has not run yet.
    void removeOnDone(std::uint64_t id);

    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    ~Context();

private:
    struct Private {};

public:
    Context(Private, ContextPtr parent, std::optional<Clock::time_point> deadline);

private:
    static std::pair<ContextPtr, CancelFunc> makeChild(const ContextPtr& parent, std::optional<Clock::time_point> deadline);
    void end(const Error& reason);
    void attachToParent();

    ContextPtr parent_;
    std::uint64_t parentHook_ = 0;
    // The deadline's entry with the timer while it is pending there; 0 once taken back.
    std::atomic<std::uint64_t> timerId_{0};
    std::optional<Clock::time_point> deadline_;
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    Error err_;
    std::uint64_t nextId_ = 1;
    std::map<std::uint64_t, std::function<void()>> callbacks_;

    friend class DeadlineTimer;
};

} // namespace kyv::agent
