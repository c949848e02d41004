#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "agent/typedefs/Context.h"

namespace kyv::agent::broker {

// A first-in first-out queue of fixed capacity between threads. Putting never
// waits: a full queue refuses the value.
template <class T>
class BoundedQueue {
public:
    explicit BoundedQueue(std::size_t capacity) : capacity_(capacity), st_(std::make_shared<State>()) {}

    BoundedQueue(const BoundedQueue&) = delete;
    BoundedQueue& operator=(const BoundedQueue&) = delete;

    std::size_t capacity() const noexcept { return capacity_; }

    std::size_t size() const
    {
        std::lock_guard lock(st_->mu);
        return st_->items.size();
    }

    // False, at once, when the queue is full.
    bool tryPush(T value)
    {
        {
            std::lock_guard lock(st_->mu);
            if (st_->items.size() >= capacity_) return false;
            st_->items.push_back(std::move(value));
        }
        st_->cv.notify_all();
        return true;
    }

    std::optional<T> tryPop()
    {
        std::lock_guard lock(st_->mu);
        return takeLocked();
    }

    // The next value, or nothing once ctx has ended; an ended context wins
    // over a waiting value.
    std::optional<T> pop(const ContextPtr& ctx)
    {
        // The hook may outlive this call (and this queue), so it holds the state.
        std::shared_ptr<State> st = st_;
        std::uint64_t hook = ctx->onDone([st] {
            std::lock_guard lock(st->mu);
            st->cv.notify_all();
        });
        std::optional<T> value;
        {
            std::unique_lock lock(st->mu);
            st->cv.wait(lock, [&] { return ctx->done() || !st->items.empty(); });
            if (!ctx->done()) value = takeLocked();
        }
        if (hook) ctx->removeOnDone(hook);
        return value;
    }

private:
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        std::deque<T> items;
    };

    std::optional<T> takeLocked()
    {
        if (st_->items.empty()) return std::nullopt;
        std::optional<T> value(std::move(st_->items.front()));
        st_->items.pop_front();
        return value;
    }

    const std::size_t capacity_;
    std::shared_ptr<State> st_;
};

template <class T>
using BoundedQueuePtr = std::shared_ptr<BoundedQueue<T>>;

} // namespace kyv::agent::broker
