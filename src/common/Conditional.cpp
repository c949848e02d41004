#include "common/Conditional.h"

#include "common/ExitingFlag.h"

#include <chrono>
#include <ctime>

namespace {

int64_t systemCalendarTime()
{
    return static_cast<int64_t>(std::time(nullptr));
}

} // namespace

std::atomic<Conditional::CalendarClock> Conditional::s_clock{&systemCalendarTime};

Conditional::~Conditional()
{
    m_condition.notify_all();
}

void Conditional::set(uint8_t state)
{
    {
        std::lock_guard lock(m_mutex);
        m_state = state;
    }
    m_condition.notify_all();
}

uint8_t Conditional::get()
{
    std::lock_guard lock(m_mutex);
    return m_state;
}

bool Conditional::waitLocked(std::unique_lock<std::mutex>& lock, int32_t timeoutMs, uint8_t wanted)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    // Past the clock's range the deadline is the largest time.
    const Clock::time_point deadline = timeoutMs <= 0 ? start
        : (Clock::time_point::max() - start < std::chrono::milliseconds(timeoutMs))
        ? Clock::time_point::max()
        : start + std::chrono::milliseconds(timeoutMs);
    while (m_state != wanted) {
        if (Clock::now() >= deadline)
            break;
        m_condition.wait_until(lock, deadline);
    }
    return m_state == wanted;
}

bool Conditional::waitFor(int32_t timeoutMs, uint8_t wanted)
{
    std::unique_lock lock(m_mutex);
    return waitLocked(lock, timeoutMs, wanted);
}

void Conditional::waitUntil(int32_t intervalMs, uint8_t wanted)
{
    for (;;) {
        std::unique_lock lock(m_mutex);
        bool matched = waitLocked(lock, intervalMs, wanted);
        if (isExiting() || matched)
            return;
    }
}

void Conditional::updateTime()
{
    int64_t stamp = now();
    std::lock_guard lock(m_mutex);
    m_timeStamp = stamp;
}

void Conditional::resetTime()
{
    std::lock_guard lock(m_mutex);
    m_timeStamp = 0;
}

bool Conditional::isOlderThan(int64_t seconds)
{
    int64_t current = now();
    std::lock_guard lock(m_mutex);
    return current - m_timeStamp > seconds;
}

void Conditional::setCalendarClock(CalendarClock clock)
{
    s_clock.store(clock ? clock : &systemCalendarTime, std::memory_order_release);
}

int64_t Conditional::now()
{
    return s_clock.load(std::memory_order_acquire)();
}
