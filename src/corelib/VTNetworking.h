#pragma once

#include "common/StopFlag.h"
#include "corelib/VpnType.h"
#include "platform/net/IpHelperTypes.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

// A route as the back end, the profiles and the route database give it. The
// gateway is an address or a keyword: "net_gateway" (the physical network's
// default gateway, through the physical interface) or "ipsec" (the tunnel
// adapter's own address, through the tunnel interface).
struct RouteEntry {
    std::string ip;
    std::string mask;
    std::string gateway;
};

// Interface and address lookups and the IPv4 route table. Nothing is kept
// between calls; every call asks the system afresh, and a failed system call
// is logged and answered as "not found".
namespace VTNetworking {

// --- Lookups ---

// Off while connecting: the key that suppresses the new-network prompt.
void setNewNetworkPrompt(bool enable);
// Index, in decimal, of the last legacy adapter whose name or description
// contains the texts; empty when none.
std::string getVpnAdapterIndex(const std::string& nameText, const std::string& descriptionText);
// The GUID-form system name of an interface index; empty when none.
std::string getInterfaceName(uint32_t index);
std::vector<std::string> getPrimaryInterfaceDNSServers();
std::string getPrimaryInterfaceName();
std::string getTapAdapterName();
std::string getVpnIP(VpnType type);
std::string getVpnIPv6();
// enumerationFailed tells an absent adapter from a failed enumeration.
bool isAdapterNotDown(const std::string& nameText, bool& enumerationFailed);
bool isValidIPv4(const std::string& text);
// Logs the adapters the connected-adapter filter leaves out.
void checkConnectedAdapters();

// --- Routes ---

// Adds the routes; those the system refuses end up in failedRoutes (true
// when none did). With replaceExisting a route that exists is replaced.
bool addRoutes(const std::vector<RouteEntry>& routes, const std::string& physicalGateway, int physicalIfIndex,
               int vpnIfIndex, VpnType connectionType, std::vector<RouteEntry>& failedRoutes, bool replaceExisting);
// Deletes every row whose destination and mask equal a listed route's; 0
// when the table was read, -1 when not.
int removeRoutes(const std::vector<RouteEntry>& routes);
// Next hop of the default route with the lowest metric (the later of equals);
// ifIndex is written only when one is chosen.
std::string getDefaultGateway(int& ifIndex);
// Interface of that default route among the connected physical adapters; 0 when none.
int getDefaultRouteInterfaceIndex();
int getGatewayInterfaceIndex(const std::string& gateway, int physicalIfIndex, int vpnIfIndex);
std::string resolveGateway(const std::string& gateway, const std::string& physicalGateway, const std::string& vpnIp);
// Network byte order, as a forwarding row stores it; 0 when the text is no address.
uint32_t ipStringToAddress(const std::string& text);
std::unordered_map<std::string, std::string> getPhysicalAddressGateways();
void removeBadApipaRoutes();
bool removeBadTestNetRoutes();
void logRoute(const kyv::platform::MIB_IPFORWARDROW& row);

// "ip mask gateway [more]": three empty fields when fewer than three.
RouteEntry parseRoute(const std::string& text);

// --- Reachability ---

// Runs "ping -t -w 1000 host" until a reply line appears or timeoutSeconds
// one-second checks have passed; true when a reply came. Only an IPv4
// address or a DNS name is pinged.
bool pingCheck(const std::string& host, int timeoutSeconds);
// The reader thread of pingCheck: scans the output once a second and sets
// stop when a reply came, the checks ran out or the process is exiting.
void processOutputThread(const int& timeoutSeconds, bool& result, StopFlag& stop, std::mutex& mutex,
                         const std::string& output);

// The parsers of Windows' ping output (lines end at line feeds).
bool checkPingOutputForSuccess(const std::string& output);
// Counts at most one time-out per intervalSeconds (across calls, by
// lastTimeoutTime); a reply line clears the count. True when the count
// reached maxTimeouts in this call.
bool checkPingOutputForTimeout(const std::string& output, int maxTimeouts, int& timeoutCount, int intervalSeconds);
// Writes the three outputs only when some latency was found.
void getPingLatency(const std::string& output, double& jitter, int& percentLost, int& averageLatency);

// When checkPingOutputForTimeout last counted a time-out (Unix seconds; 0
// before its first call). One for the process, shared by every caller.
extern int64_t lastTimeoutTime;
// The clock checkPingOutputForTimeout reads (Unix seconds); null restores
// the system clock.
using PingClock = int64_t (*)();
void setPingClock(PingClock clock);

} // namespace VTNetworking
