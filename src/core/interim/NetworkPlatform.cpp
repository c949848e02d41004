#include "core/interim/KYVAdapters.h"
#include "core/interim/NetworkPlatform.h"

#include "common/KYVLogger.h"

#include <atomic>

std::vector<std::shared_ptr<IAdapterInfo>> KYVAdapters::getConnectedAdapters(bool)
{
    KYV_LOG(LOG_DEBUG, "getConnectedAdapters: not available yet, no adapter listed");
    return {};
}

bool VTNetworking::removeBadTestNetRoutes()
{
    KYV_LOG(LOG_DEBUG, "removeBadTestNetRoutes: not available yet, no route removed");
    return false;
}

void VTNetworking::setNewNetworkPrompt(bool)
{
    // Asked on every connection attempt; once is enough to say so.
    static std::atomic<bool> told{false};
    if (!told.exchange(true))
        KYV_LOG(LOG_DEBUG, "setNewNetworkPrompt: not available yet, the new-network prompt is left as it is");
}
