#pragma once

#include <cstdint>
#include <string>

#include "agent/typedefs/Error.h"

namespace kyv::agent::kyvservice {

struct ExePath {
    std::string path; // host path of this program
    Error err;
};

// The program's own path from argument 0, trying ".exe" when the name has
// no extension.
ExePath exePath(const std::string& argument0);

// Creates the service for this program, its failure action and its event
// log source.
Error InstallService(const std::string& argument0, const std::string& name, const std::string& description);
Error UninstallService(const std::string& name);
// Starts it without waiting for it to run.
Error StartService(const std::string& name);
// Sends the stop control and waits up to 10 seconds for the stopped state.
Error StopService(const std::string& name);
Error controlService(const std::string& name, uint32_t control, uint32_t wanted);

} // namespace kyv::agent::kyvservice
