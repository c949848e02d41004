#pragma once

#include <string>

#include "agent/typedefs/Error.h"
#include "agent/typedefs/Result.h"

namespace kyv::agent::sys {

struct ServiceDetails {
    std::string Name;             // the Windows service name
    bool ChangeStartType = false; // when stopping, first make the service start on demand
};

// Brings Windows services into the running or stopped state. Every call
// connects to the service manager and closes its handles before returning.
class Services {
public:
    // True when the service runs afterwards; a service still start pending gives false without error.
    static Result<bool> EnsureServiceIsRunning(const ServiceDetails& details);
    // A service left stop pending counts as stopped.
    static Error EnsureServiceIsStopped(const ServiceDetails& details);
    // False when the program file is missing, even when the service exists.
    static Result<bool> IsServiceInstalled(const std::string& programPath, const std::string& serviceName);
    // The program the service runs: the first word of its image path.
    static Result<std::string> ProgramOf(const std::string& serviceName);

private:
    static Result<bool> isServiceRunning(const std::string& name);
    static Error startService(const ServiceDetails& details);
    static Error stopService(const ServiceDetails& details);
};

} // namespace kyv::agent::sys
