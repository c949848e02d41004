#pragma once

#include <string>

#include "agent/kyv_agent/kyvservice/KyvService.h"
#include "agent/typedefs/Error.h"

namespace kyv::agent::kyvservice {

// Runs the service handler under the service control dispatcher, or in the
// console for standalone use; returns once the service has stopped.
Error runService(const std::string& name, const KyvService& service, bool standalone);

} // namespace kyv::agent::kyvservice
