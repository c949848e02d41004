#pragma once

namespace kyv::agent::kyvservice {

// Removes the Elastic Agent and ends the process: exit code 0 on success, 1
// on failure.
[[noreturn]] void uninstallElasticAgent();

} // namespace kyv::agent::kyvservice
