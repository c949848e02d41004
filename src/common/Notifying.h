#pragma once

#include "common/ExitWake.h"

#include <atomic>
#include <mutex>

// An atomic value whose every store wakes the threads waiting on one
// ExitWake, so a worker that sleeps until a flag or a time changes sees the
// change at once. Several values may share one wake.
template <typename T>
class Notifying {
public:
    Notifying(ExitWake& wake, T initial) : m_wake(wake), m_value(initial) { }
    Notifying(const Notifying&) = delete;
    Notifying& operator=(const Notifying&) = delete;

    Notifying& operator=(T value)
    {
        store(value);
        return *this;
    }
    operator T() const { return load(); }
    T load() const { return m_value.load(); }

    void store(T value)
    {
        {
            // Under the wake's mutex, so a waiter between its test and its
            // sleep cannot miss the change.
            std::lock_guard lock(m_wake.mutex());
            m_value.store(value);
        }
        m_wake.notifyAll();
    }

    T exchange(T value)
    {
        T previous;
        {
            std::lock_guard lock(m_wake.mutex());
            previous = m_value.exchange(value);
        }
        m_wake.notifyAll();
        return previous;
    }

private:
    ExitWake& m_wake;
    std::atomic<T> m_value;
};
