/*
 * Holds a small state and a time stamp under the mutex of an ExitWake, and tells others when
 * either changes. set wakes the waiting threads, while set, updateTime and resetTime all end in
 * changed, which runs the observer. Observer and lowered hook run on the changing thread after the
 * lock is released, so they may call back into the object.
 */
#include "common/Conditional.h"

#include <chrono>
#include <ctime>

namespace {

int64_t systemCalendarTime()
{
    return static_cast<int64_t>(std::time(nullptr));
}

} // namespace

std::atomic<Conditional::CalendarClock> Conditional::s_clock{&systemCalendarTime};

void Conditional::set(uint8_t state)
{
    {
        // Waiters test the current state, not its history: a set(1) followed at once by set(0) can
        // pass unseen by a thread waiting for 1.
        std::lock_guard lock(m_wake.mutex());
        m_state = state;
    }
    m_wake.notifyAll();
    changed();
    if (state == 0 && m_loweredHook)
        m_loweredHook();
}

void Conditional::setLoweredHook(std::function<void()> hook)
{
    m_loweredHook = std::move(hook);
}

uint8_t Conditional::get()
{
    std::lock_guard lock(m_wake.mutex());
    return m_state;
}

bool Conditional::waitFor(int32_t timeoutMs, uint8_t wanted)
{
    std::unique_lock lock(m_wake.mutex());
    return m_wake.waitUntil(lock, ExitWake::deadlineAfter(std::chrono::milliseconds(timeoutMs)),
                            [&] { return m_state == wanted; });
}

void Conditional::waitUntil(int32_t, uint8_t wanted)
{
    std::unique_lock lock(m_wake.mutex());
    m_wake.wait(lock, [&] { return m_state == wanted; });
}

bool Conditional::waitUnless(uint8_t wanted, const std::function<bool()>& ended)
{
    std::unique_lock lock(m_wake.mutex());
    // ended() runs with the mutex held, so it must not call get, set or another method that locks
    // this object.
    m_wake.wait(lock, [&] { return m_state == wanted || ended(); });
    return m_state == wanted;
}

void Conditional::wake()
{
    // Taken, so that a waiter between its test and its sleep still hears it.
    {
        std::lock_guard lock(m_wake.mutex());
    }
    m_wake.notifyAll();
}

void Conditional::updateTime()
{
    int64_t stamp = now();
    {
        std::lock_guard lock(m_wake.mutex());
        m_timeStamp = stamp;
    }
    changed();
}

void Conditional::resetTime()
{
    {
        std::lock_guard lock(m_wake.mutex());
        m_timeStamp = 0;
    }
    changed();
}

bool Conditional::isOlderThan(int64_t seconds)
{
    int64_t current = now();
    std::lock_guard lock(m_wake.mutex());
    // Strictly more: with a stamp of 1000 and a limit of 60, the time 1060 is not older yet and
    // 1061 is. A clock set back behind the stamp gives a negative age, which is not older than a
    // limit of 0 or more.
    return current - m_timeStamp > seconds;
}

int64_t Conditional::timeStamp()
{
    std::lock_guard lock(m_wake.mutex());
    return m_timeStamp;
}

void Conditional::observe(Observer observer)
{
    std::lock_guard lock(m_wake.mutex());
    m_observer = std::move(observer);
}

void Conditional::forget(const Observer& observer)
{
    std::lock_guard lock(m_wake.mutex());
    // Compares the pointers, not the functions. A call that changed has already copied may still
    // run after forget returns.
    if (m_observer == observer)
        m_observer.reset();
}

void Conditional::changed()
{
    Observer observer;
    {
        std::lock_guard lock(m_wake.mutex());
        // The copy keeps the function alive during the call, even if another thread replaces or
        // forgets the observer meanwhile.
        observer = m_observer;
    }
    if (observer && *observer)
        (*observer)();
}

void Conditional::setCalendarClock(CalendarClock clock)
{
    // A null clock brings the system's calendar time back.
    s_clock.store(clock ? clock : &systemCalendarTime, std::memory_order_release);
}

int64_t Conditional::now()
{
    return s_clock.load(std::memory_order_acquire)();
}
