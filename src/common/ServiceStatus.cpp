/*
 * Builds the status record and hands it to the dispatcher under one mutex, so reports from
 * different threads cannot mix their fields. A report made before attach is dropped, not kept for
 * later, so attach has to come first.
 */
#include "common/ServiceStatus.h"

#include "platform/host/Win32Error.h"

using SCM = kyv::platform::ServiceControlManager;

void ServiceStatus::attach(kyv::platform::ServiceDispatcher::StatusHandle handle)
{
    std::lock_guard lock(m_mutex);
    m_handle = handle;
}

void ServiceStatus::report(uint32_t state, uint32_t controls, uint32_t checkPoint, uint32_t waitHint,
                           uint32_t win32ExitCode, uint32_t specificExitCode)
{
    std::lock_guard lock(m_mutex);
    if (!m_handle)
        return;
    m_status.serviceType = SCM::kOwnProcess;
    m_status.currentState = state;
    m_status.controlsAccepted = controls;
    m_status.checkPoint = checkPoint;
    m_status.waitHint = waitHint;
    m_status.win32ExitCode = win32ExitCode;
    m_status.serviceSpecificExitCode = specificExitCode;
    kyv::platform::ServiceDispatcher::setStatus(m_handle, m_status);
}

uint32_t ServiceStatus::nextCheckPoint()
{
    std::lock_guard lock(m_mutex);
    return ++m_checkPoint;
}

uint32_t ServiceStatus::control(uint32_t code, const std::function<void()>& stop)
{
    switch (code) {
    case SCM::kControlStop:
    case SCM::kControlShutdown:
        // nextCheckPoint gives the mutex back before report takes it; std::mutex is not recursive,
        // so neither may be called with it held. The pending state goes out before stop runs, so a
        // slow stop does not delay it.
        report(SCM::kStopPending, 0, nextCheckPoint(), 0);
        stop();
        break;
    case SCM::kControlInterrogate:
        report(SCM::kRunning, SCM::kAcceptStop, 0, 0);
        break;
    default:
        break;
    }
    return kyv::platform::Win32Error::kSuccess;
}
