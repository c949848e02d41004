#pragma once

#include "common/ExitingFlag.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

// A mutex and condition variable that setExiting also wakes: a wait on it
// ends when its own condition holds or the process begins exiting, with no
// polling in between. Notifiers change the guarded state under mutex() and
// then call notifyAll.
class ExitWake {
public:
    using Clock = std::chrono::steady_clock;

    ExitWake();
    ~ExitWake();
    ExitWake(const ExitWake&) = delete;
    ExitWake& operator=(const ExitWake&) = delete;

    std::mutex& mutex() { return m_mutex; }
    void notifyAll() { m_condition.notify_all(); }

    // Waits under lock (on mutex()) until done() holds, the process is
    // exiting or the deadline passes; returns done().
    template <typename Done>
    bool waitUntil(std::unique_lock<std::mutex>& lock, Clock::time_point deadline, Done done)
    {
        if (deadline == Clock::time_point::max())
            return wait(lock, done);
        while (!done() && !isExiting()) {
            if (m_condition.wait_until(lock, deadline) == std::cv_status::timeout)
                break;
        }
        return done();
    }

    // As waitUntil, without a deadline.
    template <typename Done>
    bool wait(std::unique_lock<std::mutex>& lock, Done done)
    {
        while (!done() && !isExiting())
            m_condition.wait(lock);
        return done();
    }

    // As waitUntil, but the process's exit does not end it: for a wait whose
    // own event is raised during the exit (a connection's quit flag, which
    // its clean-up raises), so that it neither ends early nor sleeps past it.
    template <typename Done>
    bool waitThroughExit(std::unique_lock<std::mutex>& lock, Clock::time_point deadline, Done done)
    {
        if (deadline == Clock::time_point::max()) {
            m_condition.wait(lock, done);
            return true;
        }
        return m_condition.wait_until(lock, deadline, done);
    }

    // A deadline length from now, saturated at the clock's range.
    static Clock::time_point deadlineAfter(Clock::duration length);

private:
    friend void setExiting();
    void wakeForExit();

    std::mutex m_mutex;
    std::condition_variable m_condition;
    ExitWake* m_previous = nullptr;
    ExitWake* m_next = nullptr;
};
