/*
 * Keeps one status record for the service and sends it whole with each report. Reports from
 * different threads take turns on a single mutex, held until the record is sent, so no half-filled
 * record goes out. Fields that a report does not set keep their earlier value.
 */
#include "core/server/CoreServiceStatus.h"

#include <atomic>
#include <mutex>

namespace CoreServiceStatus {

namespace {

using SCM = kyv::platform::ServiceControlManager;

struct State {
    std::mutex mutex;
    kyv::platform::ServiceDispatcher::StatusHandle handle;
    Status status;
    std::atomic<uint32_t> checkPoint{1};
};

State& state()
{
    static State* s = new State;   // reports may come from threads that outlive main
    return *s;
}

void send(State& s)
{
    kyv::platform::ServiceDispatcher::setStatus(s.handle, s.status);
}

} // namespace

uint32_t acceptedControls()
{
    return SCM::kAcceptStop | SCM::kAcceptShutdown;
}

void setHandle(const kyv::platform::ServiceDispatcher::StatusHandle& handle)
{
    std::lock_guard lock(state().mutex);
    state().handle = handle;
}

void initServiceStatus()
{
    std::lock_guard lock(state().mutex);
    state().status.serviceType = SCM::kShareProcess;
    state().status.serviceSpecificExitCode = 0;
}

uint32_t nextCheckPoint()
{
    // Works without the mutex: reportServiceStatus calls this while holding it, and locking again
    // would deadlock. The atomic counter still gives concurrent callers different numbers.
    return state().checkPoint++;
}

void reportServiceStatus(uint32_t currentState, uint32_t win32ExitCode, uint32_t waitHintMs)
{
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.status.currentState = currentState;
    s.status.win32ExitCode = win32ExitCode;
    s.status.waitHint = waitHintMs;
    s.status.controlsAccepted = currentState == SCM::kStartPending ? 0 : acceptedControls();
    // The counter starts at 1, so if nothing else draws from it, start pending sends 1, running
    // sends 0 and a later stop pending sends 2.
    s.status.checkPoint =
        currentState == SCM::kRunning || currentState == SCM::kStopped ? 0 : nextCheckPoint();
    send(s);
}

void reportStatus(uint32_t currentState, uint32_t win32ExitCode, uint32_t serviceSpecificExitCode,
                  uint32_t checkPoint, uint32_t waitHintMs)
{
    State& s = state();
    std::lock_guard lock(s.mutex);
    s.status.currentState = currentState;
    // Unlike reportServiceStatus, this offers the controls in each state, start pending included.
    s.status.controlsAccepted = acceptedControls();
    s.status.win32ExitCode = win32ExitCode;
    // Stays in the record, so later calls of reportServiceStatus send it again.
    s.status.serviceSpecificExitCode = serviceSpecificExitCode;
    s.status.checkPoint = checkPoint;
    s.status.waitHint = waitHintMs;
    send(s);
}

} // namespace CoreServiceStatus
