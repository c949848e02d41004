#pragma once

#include "core/protection/LztPolicy.h"
#include "corelib/VTNetworking.h"
#include "corelib/VpnType.h"

#include <mutex>
#include <optional>
#include <vector>

// LAN ZeroTrust as it is enforced while the tunnel is up: the policy's
// filter sets and, for every IPv4 address of every physical adapter, a host
// route to that adapter's gateway. Applying, removing and withdrawing are
// serialised, so the recorded routes and the filter sets are never changed
// by two threads at once.
class LztEnforcer {
public:
    // The connection manager's kind of connection; none when there is no
    // connection manager, in which case no gateway route is added.
    void apply(const LztPolicy& policy, std::optional<VpnType> connection);
    void removeRoutes();
    // The filters and the gateway routes, as one step against an apply.
    void withdraw();

    std::vector<RouteEntry> routes() const;

private:
    void removeRoutesLocked();
    void addGatewayRoutes(std::optional<VpnType> connection);
    // route.exe's exit code; its output and errors are logged.
    static uint32_t runRouteCommand(const std::string& command, bool adding);

    mutable std::mutex m_mutex;
    std::vector<RouteEntry> m_lztRoutes;
};
