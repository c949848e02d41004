/*
 * Turns a snapshot of the policy into filter sets, hands them to one filter transaction, and then
 * adds a host route to the gateway of each physical adapter. Those routes are recorded in
 * m_lztRoutes, the list that the removals work from. Adding and removing go through the networking
 * API first and fall back to route.exe when it reports failure. The public methods take m_mutex,
 * which is not recursive, so the private helpers that touch the list expect it to be held already.
 */
#include "core/protection/LztEnforcer.h"

#include "common/KYVLogger.h"
#include "core/protection/TunnelAdapterRows.h"
#include "corelib/KYVAdapters.h"
#include "corelib/VTProcess.h"

#include <algorithm>

namespace {

// A mask of all ones matches a single address, so each route covers the gateway alone.
constexpr const char* kHostMask = "255.255.255.255";
// The full path keeps the choice of program independent of PATH and the current directory.
constexpr const char* kRouteProgram = "c:\\Windows\\system32\\route.exe";
// A route.exe that hangs must not hold LAN ZeroTrust up for good.
constexpr int64_t kRouteCommandLimitNs = 30 * VTProcess::kNanosPerSecond;

} // namespace

void LztEnforcer::apply(const LztPolicy& policy, std::optional<VpnType> connection)
{
    std::lock_guard lock(m_mutex);
    // Copied under the lock: a stop that cleared the policy before this
    // call leaves nothing to apply.
    const LztPolicy::Snapshot copy = policy.snapshot();
    // An apply replaces the set before it, in one transaction: the connect
    // and the policy's refresh both apply, and their sets must not add up.
    std::vector<KYVPacketFilter::AdapterSet> adapters;
    // An empty policy skips the adapter look-up but still reaches the replacement below, which
    // then removes the previous filters without adding new ones.
    if (!copy.empty()) {
        for (const TunnelAdapterRow& row : kTunnelAdapterRows) {
            std::vector<uint64_t> indexes = KYVPacketFilter::adaptersByDescription(row.description);
            if (indexes.empty()) {
                KYV_LOG(LOG_INFO, std::string("FIREWALL: failed to add firewall adapter rules to WFP for ") + row.label);
                continue;
            }
            // The ranges are copied because the next row needs them again, while the indexes
            // belong to this row and can be moved. The false makes the set a blocking one.
            adapters.push_back({std::move(indexes), copy.tunnelRanges, 4, false, u"KYV LAN ZeroTrust"});
        }
    }
    // Without a commit no route is added, and the routes recorded earlier stay in the list.
    if (!KYVPacketFilter::replaceLZTFirewallRules(copy.blackholes, copy.inbound, copy.outbound, adapters)) {
        KYV_LOG(LOG_INFO, "FIREWALL: failed to add firewall rules to WFP");
        return;
    }
    if (copy.empty()) {
        KYV_LOG(LOG_INFO, "FIREWALL: no firewall rules to add");
        return;
    }
    KYV_LOG(LOG_INFO, "FIREWALL: Done adding ZeroTrust firewall rules");
    KYV_LOG(LOG_INFO, "FIREWALL: Adding gateway route");
    m_lztRoutes.clear();
    addGatewayRoutes(connection);
}

void LztEnforcer::addGatewayRoutes(std::optional<VpnType> connection)
{
    for (const auto& [local, gateway] : VTNetworking::getPhysicalAddressGateways()) {
        const RouteEntry route{gateway, kHostMask, local};
        if (local.empty()) {
            KYV_LOG(LOG_WARN, "FIREWALL: Unable to get primary network interface ip to add gateway route");
            continue;
        }
        if (gateway.empty()) {
            KYV_LOG(LOG_WARN, "FIREWALL: Unable to get gateway ip to add gateway route");
            continue;
        }
        // Recorded first, so that a route whose addition fails is still
        // removed later.
        m_lztRoutes.push_back(route);
        std::string command = std::string(kRouteProgram) + " ADD " + gateway + " MASK " + kHostMask + " " + local + " ";
        // The adapter look-up answers "-1" when no adapter holds the address.
        const std::string index = KYVAdapters::getAdapterIndexForIp(local);
        if (!index.empty() && index != "-1")
            command += " IF " + index;
        KYV_LOG(LOG_INFO, "FIREWALL: Equivelent command to add gateway route: " + command);
        // The connection is the same for every adapter, so going on to the next one would change
        // nothing.
        if (!connection) {
            KYV_LOG(LOG_WARN, "FIREWALL: VPNConn is null so not adding routes");
            return;
        }
        std::vector<RouteEntry> failed;
        // A true answer means the API added the route. After a failure route.exe gets its turn,
        // and its exit code is logged without changing the recorded list.
        if (VTNetworking::addRoutes({route}, gateway, 0, 0, *connection, failed, true))
            continue;
        KYV_LOG(LOG_WARN, "FIREWALL: Failed to add gateway route with windows apis using route command");
        KYV_LOG(LOG_INFO, "FIREWALL: Running command to add gateway route: " + command);
        KYV_LOG(LOG_DEBUG, "addZeroTrustFirewallRules: Running command: " + command);
        runRouteCommand(command, true);
    }
}

void LztEnforcer::removeRoutes()
{
    std::lock_guard lock(m_mutex);
    removeRoutesLocked();
}

// Uses the locked variant because going through removeRoutes would lock m_mutex a second time on
// this thread, which is undefined for std::mutex.
void LztEnforcer::withdraw()
{
    std::lock_guard lock(m_mutex);
    KYVPacketFilter::removeZeroTrustFirewallRules();
    removeRoutesLocked();
}

// With the table unreadable every recorded route is deleted by command;
// one whose command fails stays recorded for the next removal.
void LztEnforcer::removeRoutesLocked()
{
    KYV_LOG(LOG_INFO, "FIREWALL: Removing gateway route");
    // Zero is the success code, so the whole list can be dropped without running a command.
    if (VTNetworking::removeRoutes(m_lztRoutes) == 0) {
        KYV_LOG(LOG_DEBUG, "FIREWALL: Removing gateway route via api worked");
        m_lztRoutes.clear();
        return;
    }
    if (m_lztRoutes.empty())
        return;
    KYV_LOG(LOG_WARN, "FIREWALL: Removing gateway route via api failed, using route.exe command instead");
    // Failed routes are collected apart because the loop is still iterating over m_lztRoutes; the
    // list is replaced after it.
    std::vector<RouteEntry> kept;
    for (const RouteEntry& route : m_lztRoutes) {
        const std::string command =
            std::string(kRouteProgram) + " DELETE " + route.ip + " MASK " + route.mask + " " + route.gateway;
        KYV_LOG(LOG_INFO, "removeLZTRoutes: Running command to delete route: " + command);
        if (runRouteCommand(command, false) != 0)
            kept.push_back(route);
    }
    m_lztRoutes = std::move(kept);
}

uint32_t LztEnforcer::runRouteCommand(const std::string& command, bool adding)
{
    std::string output;
    std::string errors;
    const auto exitCode = static_cast<uint32_t>(
        VTProcess::runProcess(command, &output, &errors, u"", kRouteCommandLimitNs, kRouteCommandLimitNs));
    if (!output.empty()) {
        if (adding)
            output.erase(std::remove(output.begin(), output.end(), '\n'), output.end());
        KYV_LOG(LOG_WARN, "FIREWALL: Route command output is " + output);
    }
    if (!errors.empty())
        KYV_LOG(LOG_WARN, std::string(adding ? "FIREWALL: Route add command errors: " : "FIREWALL: Route command errors: ") + errors);
    // The same code reads differently in the two cases: a result of -1 is logged as 4294967295 for
    // an addition and as -1 for a deletion.
    KYV_LOG(LOG_WARN, "FIREWALL: Exit code is " + (adding ? std::to_string(exitCode) : std::to_string(static_cast<int32_t>(exitCode))));
    return exitCode;
}

// Hands out a copy made under the lock, so the caller can read it while another thread applies or
// removes.
std::vector<RouteEntry> LztEnforcer::routes() const
{
    std::lock_guard lock(m_mutex);
    return m_lztRoutes;
}
