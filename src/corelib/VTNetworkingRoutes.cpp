/*
 * Reads, picks, adds and deletes rows of the system's IPv4 forwarding table. Each operation takes
 * its own snapshot through RouteTable and works on that copy, so it doesn't see changes made after
 * the read. addRoutes turns a gateway text into a next hop and an interface, submits the row, and
 * for routes that already exist goes through removeRoutes and then itself once more. The
 * default-route lookups share chooseDefault and differ in which rows they admit, while the two
 * sweeps delete rows by their next hop. Addresses stay in network byte order throughout and become
 * text only for logs, results and prefix tests.
 */
#include "corelib/VTNetworking.h"

#include "common/KYVLogger.h"
#include "corelib/AdaptersQuery.h"
#include "corelib/KYVAdapters.h"
#include "platform/net/AnsiCodePage.h"
#include "platform/net/IpHelper.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstddef>
#include <functional>
#include <netinet/in.h>
#include <optional>

using namespace kyv::platform;

namespace {

// The first is the metric of a normal attempt; the second is used only when the system answers
// that attempt with ERROR_BAD_ARGUMENTS.
constexpr uint32_t kFirstMetric = 250;
constexpr uint32_t kRetryMetric = 4251;

std::string dotted(uint32_t networkOrder)
{
    in_addr address{};
    address.s_addr = networkOrder;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

std::optional<uint32_t> convert(const std::string& text)
{
    in_addr address{};
    if (::inet_pton(AF_INET, text.c_str(), &address) != 1)
        return std::nullopt;
    return address.s_addr;
}

// One read of the forwarding table: a header-and-one-row buffer first, then
// the size the system asks for.
struct RouteTable {
    // Tells which call failed, since callers report the two cases differently; answer holds the
    // system's code.
    enum class Stage { Read,
                       FirstCall,
                       SecondCall };
    Stage stage = Stage::Read;
    uint32_t answer = 0;
    std::vector<MIB_IPFORWARDROW> rows;

    RouteTable()
    {
        // Built from max_align_t units so that the memory is aligned for the table laid over it.
        // The division rounds up: 60 bytes with 16-byte units give (60 + 15) / 16 = 4 units, or 64
        // bytes.
        std::vector<std::max_align_t> buffer(
            (offsetof(MIB_IPFORWARDTABLE, table) + sizeof(MIB_IPFORWARDROW) + sizeof(std::max_align_t) - 1) /
            sizeof(std::max_align_t));
        uint32_t size = static_cast<uint32_t>(buffer.size() * sizeof(std::max_align_t));
        answer = IpHelper::GetIpForwardTable(table(buffer), &size, false);
        // A table small enough for the first buffer is already read.
        if (answer != 0) {
            // Only "buffer too small" leads to a second call, because only then does size hold the
            // number of bytes needed.
            if (answer != ERROR_INSUFFICIENT_BUFFER) {
                stage = Stage::FirstCall;
                return;
            }
            // assign may move the storage, so the table pointer is taken from the buffer again for
            // the next call. If the table has outgrown this size meanwhile, the second call fails
            // and the read is given up.
            buffer.assign((size + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t), std::max_align_t{});
            answer = IpHelper::GetIpForwardTable(table(buffer), &size, false);
            if (answer != 0) {
                stage = Stage::SecondCall;
                return;
            }
        }
        MIB_IPFORWARDTABLE* read = table(buffer);
        // The rows are copied out because the buffer ends with the constructor.
        rows.assign(read->table, read->table + read->dwNumEntries);
    }

    bool ok() const { return stage == Stage::Read; }

    static MIB_IPFORWARDTABLE* table(std::vector<std::max_align_t>& buffer)
    {
        return reinterpret_cast<MIB_IPFORWARDTABLE*>(buffer.data());
    }
};

bool isDefault(const MIB_IPFORWARDROW& row)
{
    return row.dwForwardDest == 0 && row.dwForwardMask == 0;
}

// The default row with the lowest metric 1; a later row wins a tie, and a
// row with the largest metric is still taken.
const MIB_IPFORWARDROW* chooseDefault(const std::vector<MIB_IPFORWARDROW>& rows,
                                      const std::function<bool(const MIB_IPFORWARDROW&)>& eligible)
{
    // Points into the caller's rows, so it is valid only while that vector lives unchanged; null
    // when no row qualifies.
    const MIB_IPFORWARDROW* chosen = nullptr;
    uint32_t best = 0xFFFFFFFFu;
    for (const auto& row : rows) {
        // With metrics 25, 10 and 10 the third row is chosen. Eligibility is asked only about
        // default rows, which spares the adapter comparison for the rest.
        if (isDefault(row) && eligible(row) && row.dwForwardMetric1 <= best) {
            best = row.dwForwardMetric1;
            chosen = &row;
        }
    }
    return chosen;
}

} // namespace

namespace VTNetworking {

std::string resolveGateway(const std::string& gateway, const std::string& physicalGateway, const std::string& vpnIp)
{
    // Keywords are found anywhere in the text here, whereas getGatewayInterfaceIndex compares the
    // whole text. Keep both in mind when changing a keyword, as addRoutes passes the same gateway
    // to each.
    if (gateway.find("ipsec") != std::string::npos)
        return vpnIp;
    if (gateway.find("net_gateway") != std::string::npos)
        return physicalGateway;
    return gateway;
}

int getGatewayInterfaceIndex(const std::string& gateway, int physicalIfIndex, int vpnIfIndex)
{
    KYV_LOG(LOG_TRACE, "getting interface index for gateway " + gateway);
    if (gateway == "net_gateway") {
        KYV_LOG(LOG_TRACE, "route gateway is net_gateway, so using if index " + std::to_string(physicalIfIndex));
        return physicalIfIndex;
    }
    if (gateway == "ipsec") {
        KYV_LOG(LOG_TRACE, "route gateway is ipsec, so using if index " + std::to_string(vpnIfIndex));
        return vpnIfIndex;
    }
    // This address names no particular adapter, so the interface carrying the default route is
    // used, found by a fresh read of the table on each such call.
    if (gateway == "0.0.0.0")
        return getDefaultRouteInterfaceIndex();
    return std::stoi(KYVAdapters::getAdapterIndexForIp(gateway));
}

uint32_t ipStringToAddress(const std::string& text)
{
    if (auto address = convert(text)) {
        KYV_LOG(LOG_TRACE, "IP address bytes of " + text + " is " + std::to_string(*address));
        return *address;
    }
    // Saved before the logging calls below, which may overwrite errno.
    int error = errno;
    KYV_LOG(LOG_ERROR, "Unable to convert ip address string '" + text + "' to bytes");
    KYV_LOG(LOG_ERROR, "ipaddress length: " + std::to_string(text.size()));
    // Printing the character codes makes invisible ones show up, such as 13 for a carriage return
    // left at the end of a line.
    for (size_t i = 0; i < text.size(); ++i)
        KYV_LOG(LOG_ERROR, "ip address character " + std::to_string(i) + " is " + std::to_string(static_cast<int>(static_cast<signed char>(text[i]))));
    KYV_LOG(LOG_ERROR, "result is 0, error code is " + std::to_string(error));
    return 0;
}

void logRoute(const MIB_IPFORWARDROW& row)
{
    KYV_LOG(LOG_TRACE, "Route information: " + dotted(row.dwForwardDest));
    KYV_LOG(LOG_TRACE, "mask: " + dotted(row.dwForwardMask));
    KYV_LOG(LOG_TRACE, "policy: " + std::to_string(row.dwForwardPolicy));
    KYV_LOG(LOG_TRACE, "next hop: " + dotted(row.dwForwardNextHop));
    KYV_LOG(LOG_TRACE, "proto: " + std::to_string(row.dwForwardProto));
    KYV_LOG(LOG_TRACE, "type: " + std::to_string(row.dwForwardType));
    KYV_LOG(LOG_TRACE, "next hop as: " + std::to_string(row.dwForwardNextHopAS));
    KYV_LOG(LOG_TRACE, "metric1: " + std::to_string(row.dwForwardMetric1));
    KYV_LOG(LOG_TRACE, "metric2: " + std::to_string(row.dwForwardMetric2));
    KYV_LOG(LOG_TRACE, "metric3: " + std::to_string(row.dwForwardMetric3));
    KYV_LOG(LOG_TRACE, "metric4: " + std::to_string(row.dwForwardMetric4));
    KYV_LOG(LOG_TRACE, "metric5: " + std::to_string(row.dwForwardMetric5));
    KYV_LOG(LOG_TRACE, "interface index: " + std::to_string(row.dwForwardIfIndex));
    KYV_LOG(LOG_TRACE, "age: " + std::to_string(row.dwForwardAge));
}

bool addRoutes(const std::vector<RouteEntry>& routes, const std::string& physicalGateway, int physicalIfIndex,
               int vpnIfIndex, VpnType connectionType, std::vector<RouteEntry>& failedRoutes, bool replaceExisting)
{
    const std::string vpnIp = getVpnIP(connectionType);
    // Cleared before the loop, so routes and failedRoutes must not be the same vector: the list
    // would be emptied before it was read.
    failedRoutes.clear();
    std::vector<RouteEntry> existing;
    for (const auto& route : routes) {
        const std::string nextHop = resolveGateway(route.gateway, physicalGateway, vpnIp);
        // Uses the gateway as given, not nextHop: once "ipsec" has become an address, the keyword
        // that selects the tunnel interface is gone.
        const int ifIndex = getGatewayInterfaceIndex(route.gateway, physicalIfIndex, vpnIfIndex);
        // A text that is no address would otherwise be submitted as 0 and a
        // bad profile line would become a default route.
        if (!convert(route.ip) || !convert(route.mask) || !convert(nextHop)) {
            // Called only for their log lines; the results are dropped. Whichever text doesn't
            // convert is reported there character by character.
            ipStringToAddress(route.ip);
            ipStringToAddress(route.mask);
            ipStringToAddress(nextHop);
            KYV_LOG(LOG_ERROR, "addRoutes: FAIL route to " + route.ip + " with mask " + route.mask + " through " + route.gateway + " is not an address, not submitted");
            failedRoutes.push_back(route);
            continue;
        }
        // Value-initialised, so the fields not set below, metrics 2 to 5 among them, go to the
        // system as 0.
        MIB_IPFORWARDROW row{};
        row.dwForwardDest = ipStringToAddress(route.ip);
        row.dwForwardMask = ipStringToAddress(route.mask);
        row.dwForwardPolicy = 0;
        row.dwForwardNextHop = ipStringToAddress(nextHop);
        row.dwForwardIfIndex = static_cast<uint32_t>(ifIndex);
        row.dwForwardType = MIB_IPROUTE_TYPE_DIRECT;
        row.dwForwardProto = MIB_IPPROTO_NETMGMT;
        row.dwForwardAge = 0xFFFFFFFFu;
        row.dwForwardNextHopAS = 0;
        row.dwForwardMetric1 = kFirstMetric;
        KYV_LOG(LOG_TRACE, "addRoutes: Trying to add route with following parameters:");
        logRoute(row);
        uint32_t answer = IpHelper::CreateIpForwardEntry(&row);
        // The same row is sent again with only type and metric changed. The second answer replaces
        // the first, so a retry that meets an existing route is still handled as one below.
        if (answer == ERROR_BAD_ARGUMENTS) {
            KYV_LOG(LOG_WARN, "addRoutes: FAIL Bad arguments trying indirect and higher metric" + route.ip);
            row.dwForwardType = MIB_IPROUTE_TYPE_INDIRECT;
            row.dwForwardMetric1 = kRetryMetric;
            answer = IpHelper::CreateIpForwardEntry(&row);
        }
        if (answer == 0) {
            KYV_LOG(LOG_DEBUG, "addRoutes: SUCCESS " + route.ip);
            continue;
        }
        // Without replaceExisting a route that is already there counts as failed, even if it is
        // identical.
        if (replaceExisting && answer == ERROR_OBJECT_ALREADY_EXISTS) {
            existing.push_back(route);
            KYV_LOG(LOG_DEBUG, "addRoutes: FAIL Route exists" + route.ip);
        } else {
            KYV_LOG(LOG_ERROR, "addRoutes: FAIL error is " + std::to_string(answer));
            failedRoutes.push_back(route);
        }
    }
    if (replaceExisting && !existing.empty()) {
        // Matching ignores the gateway, so a row to the same destination and mask through another
        // next hop is cleared as well. The return value isn't needed: if nothing could be removed,
        // the second attempt meets the same rows and reports the routes as failed.
        removeRoutes(existing);
        std::vector<RouteEntry> again;
        // Passing false ends the recursion after one level. The separate vector is needed because
        // the inner call clears its list, which would wipe the failures collected above.
        addRoutes(existing, physicalGateway, physicalIfIndex, vpnIfIndex, connectionType, again, false);
        failedRoutes.insert(failedRoutes.end(), again.begin(), again.end());
    }
    return failedRoutes.empty();
}

// Destination and mask compare as numbers: as text 10.0.0.10/32 would also
// take a host route to 10.0.0.1 that the service never added.
int removeRoutes(const std::vector<RouteEntry>& routes)
{
    RouteTable table;
    if (table.stage == RouteTable::Stage::FirstCall)
        return -1;
    if (table.stage == RouteTable::Stage::SecondCall) {
        KYV_LOG(LOG_ERROR, "removeRoutes: Unable to get route table to remove routes with apis");
        return -1;
    }
    size_t removed = 0;
    // Walks the copied rows, so deleting from the system table doesn't disturb the loop. Several
    // rows with the same destination and mask but different gateways are each deleted.
    for (const auto& row : table.rows) {
        const std::string destination = dotted(row.dwForwardDest);
        const std::string mask = dotted(row.dwForwardMask);
        KYV_LOG(LOG_TRACE, "removeRoutes: Checking if we should remove route to ip " + destination);
        bool tried = false;
        for (const auto& route : routes) {
            KYV_LOG(LOG_TRACE, "removeRoutes: Checking if route to remove with ip " + route.ip + " matches");
            // Text that is no address matches nothing. Read as 0 it would match the destination of
            // a default route.
            auto ip = convert(route.ip);
            if (!ip || *ip != row.dwForwardDest)
                continue;
            auto routeMask = convert(route.mask);
            if (routeMask && *routeMask == row.dwForwardMask) {
                uint32_t answer = IpHelper::DeleteIpForwardEntry(&row);
                KYV_LOG(LOG_INFO, "removeRoutes: Result of removing route " + route.ip + ": " + std::to_string(answer));
                if (answer == 0)
                    ++removed;
                tried = true;
                // One attempt per row is enough; a route listed twice would otherwise ask for the
                // same deletion again.
                break;
            }
            KYV_LOG(LOG_WARN, "removeRoutes: Found route with right ip, but different mask, looking for " + route.mask + " but found " + mask);
        }
        if (!tried)
            KYV_LOG(LOG_TRACE, "removeRoute: Didn't remove route with ip " + destination);
    }
    KYV_LOG(LOG_INFO, "removeRoutes: Removed " + std::to_string(removed) + " routes of " + std::to_string(routes.size()));
    // Reports only that the table could be read. Refused deletions, or no match at all, still give
    // 0 and show up only in the log.
    return 0;
}

std::string getDefaultGateway(int& ifIndex)
{
    RouteTable table;
    if (table.stage == RouteTable::Stage::FirstCall) {
        KYV_LOG(LOG_ERROR, "GetIpForwardTable gave error: " + std::to_string(table.answer));
        return {};
    }
    if (!table.ok())
        return {};
    // Every default row is admitted, whatever its interface, so a tunnel's default route can win
    // here.
    const MIB_IPFORWARDROW* chosen = chooseDefault(table.rows, [](const MIB_IPFORWARDROW&) { return true; });
    if (!chosen)
        return {};
    ifIndex = static_cast<int>(chosen->dwForwardIfIndex);
    return dotted(chosen->dwForwardNextHop);
}

int getDefaultRouteInterfaceIndex()
{
    RouteTable table;
    if (table.stage == RouteTable::Stage::FirstCall) {
        KYV_LOG(LOG_ERROR, "GetIpForwardTable returned an error: " + std::to_string(table.answer));
        return 0;
    }
    if (!table.ok())
        return 0;
    // Fetched once, outside the filter, rather than once per row. If the default rows have metrics
    // 5 and 25 and the adapter of the first isn't in this list, the second is chosen.
    auto adapters = KYVAdapters::getConnectedAdapters(false);
    const MIB_IPFORWARDROW* chosen = chooseDefault(table.rows, [&](const MIB_IPFORWARDROW& row) {
        for (const auto& adapter : adapters) {
            if (adapter->getIndex() == row.dwForwardIfIndex)
                return true;
        }
        return false;
    });
    return chosen ? static_cast<int>(chosen->dwForwardIfIndex) : 0;
}

std::unordered_map<std::string, std::string> getPhysicalAddressGateways()
{
    std::unordered_map<std::string, std::string> gateways;
    AdaptersQuery query(kAfUnspec, GAA_FLAG_INCLUDE_GATEWAYS | GAA_FLAG_INCLUDE_PREFIX | GAA_FLAG_INCLUDE_TUNNEL_BINDINGORDER | GAA_FLAG_SKIP_DNS_SERVER);
    // The sizing call is expected to fail with "buffer overflow"; any other answer means there is
    // no adapter list to read, and the map stays empty.
    if (query.sizeAnswer() != ERROR_BUFFER_OVERFLOW)
        return gateways;
    if (query.answer() != 0) {
        KYV_LOG(LOG_ERROR, "Cannot enumerate adapters, error code: " + std::to_string(query.answer()));
        return gateways;
    }
    for (auto* entry = query.first(); entry; entry = entry->Next) {
        if ((entry->IfType != IF_TYPE_ETHERNET_CSMACD && entry->IfType != IF_TYPE_IEEE80211) ||
            entry->OperStatus != IfOperStatusUp)
            continue;
        if (!entry->FirstUnicastAddress) {
            KYV_LOG(LOG_WARN, "No Unicast Addresses on device: " + AnsiCodePage::fromWide(entry->FriendlyName ? entry->FriendlyName : u"", 1023));
            continue;
        }
        // The first IPv4 gateway: an IPv6 one is no next hop for IPv4 addresses.
        const IP_ADAPTER_GATEWAY_ADDRESS* gateway = entry->FirstGatewayAddress;
        // The loop also ends on null, when an adapter has only IPv6 gateways or none, and that
        // adapter is then left out.
        while (gateway && gateway->Address.lpSockaddr->sa_family != kAfInet)
            gateway = gateway->Next;
        if (!gateway)
            continue;
        const std::string via =
            dotted(reinterpret_cast<const sockaddr_in*>(gateway->Address.lpSockaddr)->sin_addr.s_addr);
        for (auto* unicast = entry->FirstUnicastAddress; unicast; unicast = unicast->Next) {
            if (unicast->Address.lpSockaddr->sa_family == kAfInet)
                gateways[dotted(reinterpret_cast<const sockaddr_in*>(unicast->Address.lpSockaddr)->sin_addr.s_addr)] = via;
        }
    }
    if (gateways.empty())
        KYV_LOG(LOG_WARN, "Unable to find physical devices network address to add gateway route");
    return gateways;
}

namespace {

// The failures both bad-route sweeps report.
bool readForSweep(RouteTable& table)
{
    if (table.stage == RouteTable::Stage::FirstCall) {
        KYV_LOG(LOG_ERROR, "GetIpForwardTable call failed, error: " + std::to_string(table.answer));
        return false;
    }
    if (table.stage == RouteTable::Stage::SecondCall) {
        KYV_LOG(LOG_ERROR, "Failed to get routing table. Error code: " + std::to_string(table.answer));
        return false;
    }
    return true;
}

} // namespace

void removeBadApipaRoutes()
{
    RouteTable table;
    if (!readForSweep(table))
        return;
    for (const auto& row : table.rows) {
        const std::string nextHop = dotted(row.dwForwardNextHop);
        if (!isDefault(row) || !nextHop.starts_with("169.254"))
            continue;
        KYV_LOG(LOG_INFO, "Found bad route to vpn adapter with 169.254.x.x address, removing ");
        KYV_LOG(LOG_INFO, "Route is to 0.0.0.0 with mask 0.0.0.0");
        KYV_LOG(LOG_INFO, "Route gateway: " + nextHop);
        KYV_LOG(LOG_INFO, "Route metric: " + std::to_string(row.dwForwardMetric1));
        KYV_LOG(LOG_INFO, "Result of removing route: " + std::to_string(IpHelper::DeleteIpForwardEntry(&row)));
    }
}

bool removeBadTestNetRoutes()
{
    RouteTable table;
    if (!readForSweep(table))
        return false;
    const std::string testNet = "203.0.113";
    bool found = false;
    // This pass only looks for a default route through the range. Without one nothing is deleted,
    // even if other rows use such a next hop.
    for (const auto& row : table.rows) {
        if (isDefault(row) && dotted(row.dwForwardNextHop).starts_with(testNet)) {
            KYV_LOG(LOG_WARN, "Found bad route to vpn adapter with 203.0.x.x address, will remove all " + testNet + ".x routes ");
            found = true;
        }
    }
    if (!found)
        return false;
    for (const auto& row : table.rows) {
        if (!dotted(row.dwForwardNextHop).starts_with(testNet))
            continue;
        KYV_LOG(LOG_INFO, "Removing bad route through " + testNet + ".x with ip: " + dotted(row.dwForwardDest));
        KYV_LOG(LOG_INFO, "Route metric: " + std::to_string(row.dwForwardMetric1));
        KYV_LOG(LOG_INFO, "Result of removing route: " + std::to_string(IpHelper::DeleteIpForwardEntry(&row)));
    }
    // True says a bad default route was found, not that the system accepted the deletions; their
    // results are only logged.
    return true;
}

} // namespace VTNetworking
