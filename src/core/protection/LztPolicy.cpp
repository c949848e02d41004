#include "core/protection/LztPolicy.h"

void LztPolicy::setRanges(std::set<std::string> blackholes, std::set<std::string> tunnelRanges)
{
    std::lock_guard lock(m_lztRangesMutex);
    lanZeroTrustFirewallRanges = std::move(blackholes);
    m_lztTunnelRanges = std::move(tunnelRanges);
}

void LztPolicy::setPorts(PortMap inbound, PortMap outbound)
{
    std::lock_guard lock(m_lztPortsMutex);
    m_lztInboundPorts = std::move(inbound);
    m_lztOutboundPorts = std::move(outbound);
}

LztPolicy::Snapshot LztPolicy::snapshot() const
{
    Snapshot copy;
    {
        std::lock_guard lock(m_lztRangesMutex);
        copy.blackholes.assign(lanZeroTrustFirewallRanges.begin(), lanZeroTrustFirewallRanges.end());
        copy.tunnelRanges.assign(m_lztTunnelRanges.begin(), m_lztTunnelRanges.end());
    }
    std::lock_guard lock(m_lztPortsMutex);
    copy.inbound = m_lztInboundPorts;
    copy.outbound = m_lztOutboundPorts;
    return copy;
}

void LztPolicy::clear()
{
    {
        std::lock_guard lock(m_lztRangesMutex);
        lanZeroTrustFirewallRanges.clear();
        m_lztTunnelRanges.clear();
    }
    std::lock_guard lock(m_lztPortsMutex);
    m_lztInboundPorts.clear();
    m_lztOutboundPorts.clear();
}
