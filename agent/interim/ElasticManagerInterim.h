#pragma once

#include <string>
#include <vector>

#include "agent/typedefs/Context.h"
#include "agent/typedefs/Error.h"

namespace kyv::agent::kyvservice {

// Interim: stands in for the Elastic manager's uninstall operation until the
// Elastic manager component lands; it removes nothing and says so.
struct ElasticStepOutput {
    std::string StdOut;
    std::string StdErr;
};

struct ElasticUninstallResult {
    std::vector<ElasticStepOutput> outputs;
    Error err;
};

ElasticUninstallResult UninstallElasticAgent(const ContextPtr& ctx);

} // namespace kyv::agent::kyvservice
