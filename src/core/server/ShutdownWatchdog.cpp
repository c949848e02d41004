#include "core/server/ShutdownWatchdog.h"

#include "common/KYVLogger.h"
#include "core/server/CoreServiceStatus.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

ShutdownWatchdog::ShutdownWatchdog(const std::atomic<bool>& done, int limitSeconds, Action reportStopped,
                                   Action endProcess)
    : m_done(done),
      m_limitSeconds(limitSeconds),
      m_reportStopped(std::move(reportStopped)),
      m_endProcess(std::move(endProcess))
{
}

void ShutdownWatchdog::run()
{
    for (int n = m_limitSeconds; n >= 0; --n) {
        if (m_done)
            return;
        KYV_LOG(LOG_INFO, "waiting " + std::to_string(n) + " seconds to fully shutdown");
        std::this_thread::sleep_for(std::chrono::seconds(1));
        if (n == 1)
            std::thread(m_reportStopped).detach();
    }
    KYV_LOG(LOG_ERROR, "failed to shutdown in " + std::to_string(m_limitSeconds) + " seconds, giving up");
    m_endProcess();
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
