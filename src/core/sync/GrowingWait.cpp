/*
 * Sleeps before it doubles: 10 tenths of a second, then 20.
 */
#include "core/sync/GrowingWait.h"

#include "core/sync/JobTiming.h"

void GrowingWait::sleep()
{
    JobTiming::sleep(std::chrono::milliseconds(100) * m_tenths);
    if (m_tenths < kLastTenths)
        m_tenths *= 2;
}
