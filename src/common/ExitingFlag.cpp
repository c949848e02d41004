#include "common/ExitingFlag.h"

#include "common/ExitWake.h"
#include "platform/processes/ProcessEvent.h"

namespace {

// Every live ExitWake, linked through its own members so that adding one
// never allocates; guarded by the exiting flag's mutex.
ExitWake* g_wakes = nullptr;

ExitWake& sleeperWake()
{
    // Never destroyed, like the flag, so late sleepers can still use it.
    static ExitWake* wake = new ExitWake();
    return *wake;
}

} // namespace

ExitingFlag& getExitingFlag()
{
    static std::once_flag once;
    static ExitingFlag* flag = nullptr;
    // Never destroyed, so threads still running at exit can test it.
    std::call_once(once, [] { flag = new ExitingFlag(); });
    return *flag;
}

const kyv::platform::ProcessEvent& exitingEvent()
{
    // Never destroyed, like the flag.
    static const kyv::platform::ProcessEvent* event = new kyv::platform::ProcessEvent();
    return *event;
}

bool isExiting()
{
    // Waiters test this while holding their own lock: it takes no lock.
    return getExitingFlag().flag.load(std::memory_order_acquire) != 0;
}

void setExiting()
{
    ExitingFlag& exiting = getExitingFlag();
    std::lock_guard lock(exiting.mutex);
    exiting.flag.store(1, std::memory_order_release);
    exitingEvent().set();
    for (ExitWake* wake = g_wakes; wake; wake = wake->m_next)
        wake->wakeForExit();
}

bool waitForExitUntil(std::chrono::steady_clock::time_point deadline)
{
    ExitWake& wake = sleeperWake();
    std::unique_lock lock(wake.mutex());
    wake.waitUntil(lock, deadline, [] { return false; });
    return isExiting();
}

bool waitForExit(std::chrono::steady_clock::duration length)
{
    return waitForExitUntil(ExitWake::deadlineAfter(length));
}

ExitWake::ExitWake()
{
    ExitingFlag& exiting = getExitingFlag();
    std::lock_guard lock(exiting.mutex);
    m_next = g_wakes;
    if (g_wakes)
        g_wakes->m_previous = this;
    g_wakes = this;
}

ExitWake::~ExitWake()
{
    ExitingFlag& exiting = getExitingFlag();
    std::lock_guard lock(exiting.mutex);
    if (m_previous)
        m_previous->m_next = m_next;
    else
        g_wakes = m_next;
    if (m_next)
        m_next->m_previous = m_previous;
}

void ExitWake::wakeForExit()
{
    // A waiter tests the flag under m_mutex before it sleeps: taking the
    // mutex here means it either saw the flag or is already asleep.
    {
        std::lock_guard lock(m_mutex);
    }
    m_condition.notify_all();
}

ExitWake::Clock::time_point ExitWake::deadlineAfter(Clock::duration length)
{
    const Clock::time_point start = Clock::now();
    if (length <= Clock::duration::zero())
        return start;
    return Clock::time_point::max() - start < length ? Clock::time_point::max() : start + length;
}
