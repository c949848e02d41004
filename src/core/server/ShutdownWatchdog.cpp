/*
 * Counts down the seconds of a shutdown on its own thread and ends the process if release does not
 * come first. run and release share m_done under m_mutex, and the condition variable wakes run at
 * once when it turns true.
 */
#include "core/server/ShutdownWatchdog.h"

#include "common/KYVLogger.h"
#include "core/server/CoreServiceStatus.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

ShutdownWatchdog::ShutdownWatchdog(int limitSeconds, Action reportStopped, Action endProcess)
    : m_limitSeconds(limitSeconds),
      m_reportStopped(std::move(reportStopped)),
      m_endProcess(std::move(endProcess))
{
}

void ShutdownWatchdog::run()
{
    // Rounds end on whole seconds from the start, so logging does not drift them.
    const auto start = std::chrono::steady_clock::now();
    // With a limit of 60, round n = 60 ends at second 1, n = 1 at second 60 and n = 0 at second
    // 61.
    for (int n = m_limitSeconds; n >= 0; --n) {
        if (released())
            return;
        KYV_LOG(LOG_INFO, "waiting " + std::to_string(n) + " seconds to fully shutdown");
        {
            std::unique_lock lock(m_mutex);
            const auto roundEnd = start + std::chrono::seconds(m_limitSeconds - n + 1);
            if (m_released.wait_until(lock, roundEnd, [this] { return m_done; }))
                return;
        }
        // On a detached thread, so a report that blocks cannot hold up the last round.
        if (n == 1)
            std::thread(m_reportStopped).detach();
    }
    KYV_LOG(LOG_ERROR, "failed to shutdown in " + std::to_string(m_limitSeconds) + " seconds, giving up");
    m_endProcess();
}

void ShutdownWatchdog::release()
{
    {
        // Set under the lock, or run could miss the wake between its check and its wait.
        std::lock_guard lock(m_mutex);
        m_done = true;
    }
    m_released.notify_all();
}

bool ShutdownWatchdog::released()
{
    std::lock_guard lock(m_mutex);
    return m_done;
}

void ShutdownWatchdog::reportServiceStopped()
{
    using SCM = kyv::platform::ServiceControlManager;
    CoreServiceStatus::reportStatus(SCM::kStopped, 0, 0, 0, 1000);
}

void ShutdownWatchdog::endProcess()
{
    // Give the log writer a moment for the last lines.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::fflush(nullptr);
    std::_Exit(1);
}
