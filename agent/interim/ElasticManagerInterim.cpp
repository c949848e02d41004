#include "agent/interim/ElasticManagerInterim.h"

namespace kyv::agent::kyvservice {

// Interim: until the Elastic manager lands, the uninstall reports that it
// could not run instead of claiming a removal.
ElasticUninstallResult UninstallElasticAgent(const ContextPtr&)
{
    return {{}, Error::make("UninstallElasticAgent: the Elastic manager is not built into this agent")};
}

} // namespace kyv::agent::kyvservice
