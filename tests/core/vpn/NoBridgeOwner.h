#pragma once

#include "NotificationLog.h"

#include "core/vpn/VpnOwner.h"

#include <atomic>
#include <cstdint>
#include <string>

// The owner side of a connection with no agent bridge behind it: a bridge
// call fails as an unreachable one does, and the notifications are kept.
class NoBridgeOwner : public VpnOwner, public NotificationLog {
public:
    bool requestOvpnRefresh() override { return false; }
    bool startWatchingNetworkEvents() override { return false; }
    // The service's end asked for, counted.
    void shutDownService() override { ++shutdowns; }
    std::string getKyvAgentV2Response(const std::string&, const std::string&, std::string& reply, uint32_t& status) override
    {
        status = 417;
        reply.clear();
        return reply;
    }

    std::atomic<int> shutdowns{0};
};
