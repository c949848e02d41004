/*
 * Decides from the steady clock whether a repeating line is written or only counted.
 */
#include "core/server/LogThrottle.h"

bool LogThrottle::admit(Clock::time_point now, uint64_t& skipped)
{
    if (m_written && now - m_last < m_interval) {
        ++m_skipped;
        return false;
    }
    m_written = true;
    m_last = now;
    skipped = m_skipped;
    m_skipped = 0;
    return true;
}
