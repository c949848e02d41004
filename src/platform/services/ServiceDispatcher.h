#pragma once

#include "platform/services/ServiceControlManager.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kyv::platform {

// The program side of a service: what StartServiceCtrlDispatcher,
// RegisterServiceCtrlHandlerEx and SetServiceStatus do for a Windows service.
// Only a program that the service manager started is connected; any other
// run gets 1063 from run() and goes on as a console program.
class ServiceDispatcher {
public:
    static constexpr uint32_t kServiceNotInExe = 1083;

    using ServiceMain = std::function<void(const std::vector<std::string>& args)>;
    // Control code, event type, event data; the result goes back to the
    // sender of the control.
    using Handler = std::function<uint32_t(uint32_t control, uint32_t eventType, void* eventData)>;

    struct StatusHandle {
        std::string name;
        std::string token;
        explicit operator bool() const { return !name.empty(); }
    };

    // True when the service manager started this process (for the service
    // the marks name).
    static bool startedByServiceManager();

    // Connects to the service manager, runs `main` on a thread of its own
    // with the start arguments (the service's name first) and delivers the
    // controls to the registered handler on the calling thread. Returns 0
    // once the service has reported stopped; 1063 when the manager did not
    // start this process (for that service, when it shares its process).
    static uint32_t run(std::string_view serviceName, const ServiceMain& main);

    // Registers the control handler of the running service; 1083 when no
    // dispatcher runs. The name is not checked, as for own-process services.
    static uint32_t registerHandler(std::string_view serviceName, Handler handler, StatusHandle& out);

    // Reports the service's status; 6 for a null handle. A stopped report
    // ends the dispatcher's run.
    static uint32_t setStatus(const StatusHandle& handle, const ServiceControlManager::Status& status);
};

} // namespace kyv::platform
