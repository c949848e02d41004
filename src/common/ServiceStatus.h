#pragma once

#include "platform/services/ServiceControlManager.h"
#include "platform/services/ServiceDispatcher.h"

#include <cstdint>
#include <functional>
#include <mutex>

// What a service program reports of itself to the service manager, with the
// check point its pending states count up. Until the dispatcher hands over
// the handle nothing is reported, so a console run of the same loop stays
// silent.
class ServiceStatus {
public:
    void attach(kyv::platform::ServiceDispatcher::StatusHandle handle);
    void report(uint32_t state, uint32_t controls, uint32_t checkPoint, uint32_t waitHint, uint32_t win32ExitCode = 0,
                uint32_t specificExitCode = 0);
    uint32_t nextCheckPoint();
    // The answer to a control from the service manager: a stop or shutdown
    // reports Stop pending and calls stop, an interrogation reports Running.
    uint32_t control(uint32_t code, const std::function<void()>& stop);

private:
    std::mutex m_mutex;
    kyv::platform::ServiceDispatcher::StatusHandle m_handle;
    kyv::platform::ServiceControlManager::Status m_status;
    uint32_t m_checkPoint = 0;
};
