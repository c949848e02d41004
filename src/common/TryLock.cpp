/*
 * Polls the mutex instead of blocking on it, so a caller that is told to stop can leave without
 * ever getting the lock.
 */
#include "common/TryLock.h"

#include <chrono>
#include <thread>

bool tryLockUntilStopped(int32_t intervalMs, const std::function<bool()>& shouldStop, std::mutex& mutex)
{
    if (!shouldStop)
        throw std::bad_function_call();
    for (;;) {
        if (mutex.try_lock())
            return true;
        if (shouldStop())
            return false;
        if (intervalMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(intervalMs));
        if (shouldStop())
            return false;
    }
}
