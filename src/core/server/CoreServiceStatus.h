#pragma once

#include "platform/services/ServiceDispatcher.h"

#include <cstdint>

// The core service's status towards the service control manager: the one
// status record, its handle (empty in console mode) and the check-point
// counter. The entry point and the shutdown both report through here.
namespace CoreServiceStatus {

using Status = kyv::platform::ServiceControlManager::Status;

// Controls the running service accepts: stop, and the system's shutdown so
// that the service ends cleanly with the machine.
uint32_t acceptedControls();

void setHandle(const kyv::platform::ServiceDispatcher::StatusHandle& handle);
void initServiceStatus();

// Fills the record and sends it: no controls while start is pending;
// check point 0 for running and stopped, the counter's next value otherwise.
void reportServiceStatus(uint32_t state, uint32_t win32ExitCode, uint32_t waitHintMs);
// Sends a record with the given fields; the service type is kept.
void reportStatus(uint32_t state, uint32_t win32ExitCode, uint32_t serviceSpecificExitCode, uint32_t checkPoint,
                  uint32_t waitHintMs);
uint32_t nextCheckPoint();

} // namespace CoreServiceStatus
