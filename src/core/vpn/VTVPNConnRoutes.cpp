// The tunnel's routes: added through the route API with route.exe and netsh
// fallbacks, recorded in the route database so that a restarted core can
// still remove them, removed at disconnect, and the route changes of a
// killed OpenVPN undone.
#include "core/vpn/VTVPNConn.h"

#include "common/KYVLogger.h"
#include "core/server/KYVDatabase.h"
#include "core/vpn/RouteCommand.h"
#include "corelib/KYVAdapters.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <optional>

namespace {

constexpr const char* kRouteExe = RouteCommand::kRouteExe;
constexpr const char* kIpsecConnection = "KYV Connection";

bool contains(const std::string& text, const char* part)
{
    return text.find(part) != std::string::npos;
}

// inet_pton takes only four decimal parts and no surrounding text, so 10.1 or an address followed
// by a blank fails. That keeps quotes, blanks and extra arguments out of the command lines built
// below.
bool isIpv4(const std::string& text)
{
    in_addr out{};
    return ::inet_pton(AF_INET, text.c_str(), &out) == 1;
}

// The routes come from the back end's and OpenVPN's profiles: only fields
// that read as IPv4 addresses go into a command line.
bool commandSafe(const RouteEntry& route)
{
    if (isIpv4(route.ip) && isIpv4(route.mask))
        return true;
    KYV_LOG(LOG_ERROR, "VPN: route to " + route.ip + " with mask " + route.mask + " is not an IPv4 route, no command run for it");
    return false;
}

// The prefix length of a contiguous mask; empty otherwise. A text that is
// no address counts as 255.255.255.255.
std::optional<int> prefixLength(const std::string& mask)
{
    in_addr out{};
    uint32_t bits = 0xFFFFFFFFu;
    if (::inet_pton(AF_INET, mask.c_str(), &out) == 1)
        bits = ntohl(out.s_addr);
    int length = 0;
    while (length < 32 && (bits & (0x80000000u >> length)))
        ++length;
    if (length < 32 && (bits << length) != 0)
        return std::nullopt;
    return length;
}

std::string routePrint(int timeoutSeconds)
{
    return VTProcess::runCommand("route print", timeoutSeconds);
}

// Neither the reading nor the wait has a limit, so a command that hangs holds its caller, and
// during a removal m_routesMutex with it.
int64_t runRouteCommand(const std::string& command, std::string& output, std::string& errors)
{
    return VTProcess::runProcess(command, &output, &errors, u"", VTProcess::kUnlimited, VTProcess::kUnlimited);
}

} // namespace

bool VTVPNConn::connectionCheck()
{
    // Only IPsec has its state asked; for the other types the check passes whatever the state is.
    return m_connectionType != VpnType::IPsec || getVpnState() == VpnConnected;
}

// Gives the routes that were not refused: those of the first list with no entry in the second
// equal in address, mask and gateway. With five routes and two refused it returns the other three,
// which manuallyAddRoutes then records.
std::vector<RouteEntry> VTVPNConn::refusedRoutes(const std::vector<RouteEntry>& routes, const std::vector<RouteEntry>& refused)
{
    std::vector<RouteEntry> accepted;
    for (const auto& route : routes) {
        bool found = false;
        for (const auto& other : refused)
            found = found || (route.ip == other.ip && route.mask == other.mask && route.gateway == other.gateway);
        if (!found)
            accepted.push_back(route);
    }
    return accepted;
}

// The gateway field picks the form of the command: a text with ipsec gives a netsh route,
// net_gateway stands for the gateway noted at connect, and anything else must be an IPv4 address.
// A route whose fields do not parse is skipped and not recorded.
void VTVPNConn::runRouteFallbacks(const std::vector<RouteEntry>& refused, bool record)
{
    std::string gatewayIp;
    {
        std::lock_guard lock(m_routesMutex);
        gatewayIp = m_gatewayIp;
    }
    const int gatewayIfIndex = m_gatewayIfIndex;
    for (const auto& route : refused) {
        std::string command;
        if (contains(route.gateway, "ipsec")) {
            // netsh takes a prefix length where route.exe takes a mask, so a mask with a gap
            // cannot be expressed and the route is dropped.
            const auto length = prefixLength(route.mask);
            if (!length) {
                KYV_LOG(LOG_ERROR, "manuallyAddRoutes: Unable to convert mask " + route.mask + " to prefix for ipsec netsh command");
                continue;
            }
            if (!commandSafe(route))
                continue;
            command = "netsh interface ipv4 add route " + route.ip + "/" + std::to_string(*length) + " interface=\"" + kIpsecConnection + "\" store=active";
        } else if (contains(route.gateway, "net_gateway")) {
            if (!commandSafe(route))
                continue;
            // An empty gateway (no default route at connect) stays empty, as
            // route.exe then reports.
            if (!gatewayIp.empty() && !isIpv4(gatewayIp)) {
                KYV_LOG(LOG_ERROR, "manuallyAddRoutes: gateway " + gatewayIp + " is not an IPv4 address, no command run");
                continue;
            }
            command = std::string(kRouteExe) + " ADD " + route.ip + " MASK " + route.mask + " " + gatewayIp;
            if (gatewayIfIndex != -1)
                command += " IF " + std::to_string(gatewayIfIndex);
        } else {
            if (!commandSafe(route))
                continue;
            if (!isIpv4(route.gateway)) {
                KYV_LOG(LOG_ERROR, "manuallyAddRoutes: gateway " + route.gateway + " is not an IPv4 address, no command run");
                continue;
            }
            command = std::string(kRouteExe) + " ADD " + route.ip + " MASK " + route.mask + " 0.0.0.0 ";
            const std::string index = KYVAdapters::getAdapterIndexForIp(route.gateway);
            if (index != "-1")
                command += " IF " + index;
        }
        KYV_LOG(LOG_DEBUG, "manuallyAddRoutes: Running command: " + command);
        std::string output;
        std::string errors;
        const int64_t exitCode = runRouteCommand(command, output, errors);
        if (!output.empty())
            KYV_LOG(LOG_WARN, "manuallyAddRoutes: Route command output is " + output);
        if (!errors.empty())
            KYV_LOG(LOG_WARN, "manuallyAddRoutes: Route add command errors: " + errors);
        KYV_LOG(LOG_WARN, "manuallyAddRoutes: Exit code is " + std::to_string(exitCode));
        // Recorded whatever the exit code was, so that a removal after a restart also tries routes
        // whose command reported an error.
        if (record) {
            std::lock_guard lock(m_routesMutex);
            m_routesDb->addRoute(route);
        }
    }
}

// Adds the tunnel routes, then the static ones, and checks the connection before, between and
// after. A WireGuard tunnel run by the agent needs nothing here, and types other than WireGuard
// and IPsec are turned away. m_bDoneAddingRoutes is set only at the very end; the early returns
// leave it alone, including those that return true.
bool VTVPNConn::manuallyAddRoutes()
{
    const VpnType type = m_connectionType;
    KYV_LOG(LOG_DEBUG, "manuallyAddRoutes: adding routes for " + std::to_string(static_cast<int>(type)));
    std::string adapterIndex;
    {
        // Cleared first so that an index from an earlier connect cannot remain when this one
        // returns early; manuallyRemoveRoutes takes a non-empty index as the sign to remove the
        // static routes.
        std::lock_guard lock(m_routesMutex);
        m_vpnAdapterIndex.clear();
    }
    if (type == VpnType::WireGuard) {
        if (m_bUseAgentWireguard)
            return true;
        adapterIndex = VTNetworking::getVpnAdapterIndex("KYVTramvex", "KYVTramvex Tunnel");
    } else if (type == VpnType::IPsec) {
        adapterIndex = VTNetworking::getVpnAdapterIndex("KYV", kIpsecConnection);
    } else {
        KYV_LOG(LOG_WARN, "manuallyAddRoutes: Connection type isn't wireguard or ipsec, bailing");
        return false;
    }
    {
        std::lock_guard lock(m_routesMutex);
        m_vpnAdapterIndex = adapterIndex;
    }
    if (adapterIndex.empty()) {
        KYV_LOG(LOG_WARN, "manuallyAddRoutes: Unable to find vpn adapter index to add routes, bailing");
        return false;
    }
    KYV_LOG(LOG_INFO, "manuallyAddRoutes: Before adding routes route print: " + routePrint(-1));
    if (!connectionCheck()) {
        KYV_LOG(LOG_WARN, "manuallyAddRoutes: Not connected before adding routes, bailing");
        return true;
    }

    std::vector<RouteEntry> tunnelRoutes;
    std::vector<RouteEntry> staticRoutes;
    std::string gatewayIp;
    {
        std::lock_guard lock(m_routesMutex);
        tunnelRoutes = m_tunnelRoutes;
        staticRoutes = m_staticRoutes;
        gatewayIp = m_gatewayIp;
    }
    const int vpnIndex = std::stoi(adapterIndex);
    std::vector<RouteEntry> refused;
    if (VTNetworking::addRoutes(tunnelRoutes, gatewayIp, m_gatewayIfIndex, vpnIndex, type, refused, true)) {
        std::lock_guard lock(m_routesMutex);
        for (const auto& route : tunnelRoutes)
            m_routesDb->addRoute(route);
    } else {
        {
            std::lock_guard lock(m_routesMutex);
            for (const auto& route : refusedRoutes(tunnelRoutes, refused))
                m_routesDb->addRoute(route);
        }
        KYV_LOG(LOG_WARN, "manuallyAddRoutes: Failed to add: " + std::to_string(refused.size()) + " of: " + std::to_string(tunnelRoutes.size()) + " using fallback route.exe commands");
        runRouteFallbacks(refused, true);
    }
    if (!connectionCheck()) {
        KYV_LOG(LOG_WARN, "manuallyAddRoutes: Became disconnected after adding regular routes but before adding static routes, putting regular routes back and bailing");
        return false;
    }

    refused.clear();
    if (!VTNetworking::addRoutes(staticRoutes, gatewayIp, m_gatewayIfIndex, vpnIndex, getConnectionType(), refused, true)) {
        KYV_LOG(LOG_WARN, "manuallyAddRoutes: Failed to add static routes with windows apis, using fallback route.exe commands");
        runRouteFallbacks(refused, false);
    }
    if (!connectionCheck()) {
        KYV_LOG(LOG_WARN, "manuallyAddRoutes: Became disconnected after adding static routes, putting routes back and bailing");
        return false;
    }
    KYV_LOG(LOG_INFO, "manuallyAddRoutes: After adding routes route print: " + routePrint(-1));
    m_bDoneAddingRoutes = true;
    return true;
}

void VTVPNConn::runRemovalCommands(const std::vector<RouteEntry>& routes, bool atInfo)
{
    for (const auto& route : routes) {
        if (!commandSafe(route))
            continue;
        std::string command;
        if (contains(route.gateway, "ipsec")) {
            command = std::string(kRouteExe) + " delete " + route.ip + " MASK " + route.mask + " 0.0.0.0";
        } else if (contains(route.gateway, "net_gateway")) {
            if (!m_gatewayIp.empty() && !isIpv4(m_gatewayIp)) {
                KYV_LOG(LOG_ERROR, "manuallyRemoveRoutes: gateway " + m_gatewayIp + " is not an IPv4 address, no command run");
                continue;
            }
            command = std::string(kRouteExe) + " DELETE " + route.ip + " MASK " + route.mask + " " + m_gatewayIp;
        } else {
            command = std::string(kRouteExe) + " DELETE " + route.ip + " MASK " + route.mask + " 0.0.0.0";
        }
        KYV_LOG(atInfo ? LOG_INFO : LOG_DEBUG, "manuallyRemoveRoutes: Running command: " + command);
        std::string output;
        std::string errors;
        const int64_t exitCode = runRouteCommand(command, output, errors);
        if (!output.empty())
            KYV_LOG(LOG_WARN, "Route command output is " + output);
        if (!errors.empty())
            KYV_LOG(LOG_WARN, "Route command errors: " + errors);
        KYV_LOG(LOG_WARN, "Exit code is " + std::to_string(exitCode));
    }
}

void VTVPNConn::manuallyRemoveRoutes()
{
    if (m_connectionType == VpnType::WireGuard && m_bUseAgentWireguard) {
        kyvAgentV2WireguardDisconnect();
        return;
    }
    KYV_LOG(LOG_DEBUG, "Manually remove routes called, removing routes.");
    const std::string before = routePrint(60);
    if (contains(before, "critical failure, please restart application"))
        KYV_LOG(LOG_INFO, "manuallyRemoveRoutes: failed to print routes, continuing");
    KYV_LOG(LOG_INFO, "Before removing routes route print: " + before);

    std::lock_guard lock(m_routesMutex);
    // Zero is success. Otherwise the whole list is tried again with commands, since removeRoutes
    // hands back no list of the ones that failed; errors for routes already gone are just logged.
    if (VTNetworking::removeRoutes(m_tunnelRoutes) == 0) {
        KYV_LOG(LOG_DEBUG, "Removing routes via api worked");
    } else {
        KYV_LOG(LOG_WARN, "Removing routes via api failed, using route.exe command instead");
        runRemovalCommands(m_tunnelRoutes, false);
    }
    if (!m_vpnAdapterIndex.empty()) {
        if (VTNetworking::removeRoutes(m_staticRoutes) == 0) {
            KYV_LOG(LOG_DEBUG, "Removing static routes via api worked");
        } else {
            KYV_LOG(LOG_WARN, "Removing static routes via api failed, using route.exe instead");
            runRemovalCommands(m_staticRoutes, true);
        }
    }
    KYV_LOG(LOG_INFO, "After removing routes route print: " + routePrint(-1));
}

// For a restarted core, whose m_tunnelRoutes no longer hold what an earlier run added. The list is
// replaced, not merged, so this belongs before a new connect fills it.
void VTVPNConn::recoverRoutes()
{
    std::lock_guard lock(m_routesMutex);
    m_tunnelRoutes = m_routesDb->readRoutes();
    KYV_LOG(LOG_DEBUG, "After recoverRoutes called, we have " + std::to_string(m_tunnelRoutes.size()) + " routes to undo on disconnect");
}

// Inverts each recorded command: an add becomes a delete and a delete an add. A line that does not
// parse is logged and skipped, and the rest still run.
void VTVPNConn::undoRecordedRoutes()
{
    if (m_recordedRoutes.empty()) {
        KYV_LOG(LOG_INFO, "No routes recorded, nothing to undo");
        return;
    }
    notify(VpnNotify::kCleaningUp, 0);
    std::vector<std::string> deletions;
    std::vector<std::string> additions;
    for (const std::string& recorded : m_recordedRoutes) {
        // The lines come from OpenVPN's log, which echoes what the gateway
        // pushed: only route.exe itself runs, with fields that parse.
        auto parsed = RouteCommand::parse(recorded);
        if (!parsed) {
            KYV_LOG(LOG_WARN, "VPN: recorded route command is not a route.exe line of addresses, not undone: " + recorded);
            continue;
        }
        const bool added = parsed->add;
        const std::string undo = parsed->inverted().text();
        KYV_LOG(LOG_INFO, "Will run: " + undo + " to undo command: " + recorded);
        (added ? deletions : additions).push_back(undo);
    }
    // Deletions are started before additions, so the routes OpenVPN put in go first and the ones
    // it took out come back after them. If it deleted a default route and added its own, its own
    // is deleted before the old one is added.
    for (const auto& command : deletions) {
        KYV_LOG(LOG_INFO, "Running route undo command: " + command);
        VTProcess::startProcess(command, m_killProcessInfo);
    }
    for (const auto& command : additions) {
        KYV_LOG(LOG_INFO, "Running route undo add command: " + command);
        VTProcess::startProcess(command, m_killProcessInfo);
    }
}
