#pragma once

#include "core/protection/KYVPacketFilter.h"

#include <mutex>
#include <set>
#include <string>
#include <vector>

// The LAN ZeroTrust policy as the back end's lzt document leaves it: the
// blackhole ranges, the ranges blocked on the tunnel adapters and the port
// exceptions of each direction. The policy worker fills it; enforcement
// only ever works on a copy.
class LztPolicy {
public:
    using PortMap = KYVPacketFilter::PortMap;

    struct Snapshot {
        std::vector<std::string> blackholes; // set order
        std::vector<std::string> tunnelRanges; // set order
        PortMap inbound;
        PortMap outbound;

        bool empty() const { return blackholes.empty() && tunnelRanges.empty() && inbound.empty() && outbound.empty(); }
    };

    void setRanges(std::set<std::string> blackholes, std::set<std::string> tunnelRanges);
    void setPorts(PortMap inbound, PortMap outbound);
    Snapshot snapshot() const;
    // LAN ZeroTrust stopped or paused: nothing may be applied again until
    // the worker has fetched the policy anew, the tunnel ranges included.
    void clear();

    // Each replaces one list when the new content differs from the stored
    // one; true when it did, so the caller knows to rebuild the rules.
    bool replaceBlackholes(std::set<std::string> ranges);
    bool replaceTunnelRanges(std::set<std::string> ranges);
    bool replaceInbound(PortMap ports);
    bool replaceOutbound(PortMap ports);

private:
    mutable std::mutex m_lztRangesMutex;
    std::set<std::string> lanZeroTrustFirewallRanges;
    std::set<std::string> m_tunnelRanges;
    mutable std::mutex m_portFiltersMutex;
    PortMap m_inboundPortFilters;
    PortMap m_outboundPortFilters;
};
