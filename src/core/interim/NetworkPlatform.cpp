#include "core/interim/KYVAdapters.h"
#include "core/interim/NetworkPlatform.h"

#include "common/KYVLogger.h"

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

void VTNetworking::setNewNetworkPrompt(bool promptOn)
{
    KYV_LOG(LOG_DEBUG, std::string("setNewNetworkPrompt: not available yet, new-network prompt left ")
                           + (promptOn ? "as it is (wanted on)" : "as it is (wanted off)"));
}
