#pragma once

#include "platform/services/ServiceControlManager.h"

#include <string>
#include <string_view>

namespace kyv::platform {

// The texts sc.exe prints for services, shared by the sc stand-in and kyvsim.
// Lines end with CR LF, as the Windows tool's output does.
class ServiceReport {
public:
    static std::string stateName(uint32_t state);
    // The SERVICE_NAME block of "sc query" (with PID and FLAGS for queryex / start).
    static std::string status(std::string_view name, const ServiceControlManager::Status& status, bool extended);
    // The block of "sc qc" without its heading.
    static std::string config(std::string_view name, const ServiceControlManager::Config& config);
    static std::string failureActions(std::string_view name, const ServiceControlManager::FailureActions& actions);
    // The system's message for a Win32 error code.
    static std::string errorMessage(uint32_t error);
    // "[SC] <call> FAILED <code>:\r\n\r\n<message>\r\n\r\n"
    static std::string failed(std::string_view call, uint32_t error);
};

} // namespace kyv::platform
