#pragma once

#include <string>
#include <vector>

#include "agent/kyv_agent/kyvservice/KyvService.h"

namespace kyv::agent::kyvservice {

// Handles the command line (args[0] is the program path) or runs the
// service. Returns the process's exit code: non-zero when a command word's
// service operation failed.
int ServiceMain(const std::string& name, const KyvService& service, const std::vector<std::string>& args);

} // namespace kyv::agent::kyvservice
