#include "common/StopFlag.h"

void StopFlag::store(bool value)
{
    exchange(value);
}

bool StopFlag::exchange(bool value)
{
    std::lock_guard lock(m_change);
    // The flag is changed first, so that a waiter the event wakes sees it.
    const bool before = m_flag.exchange(value);
    if (value)
        m_event.set();
    else
        m_event.reset();
    return before;
}
