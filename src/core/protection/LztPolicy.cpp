/*
 * Stores the policy in two halves, ranges and port exceptions, each under its own mutex. Methods
 * that touch both halves release the first lock before taking the second, so no lock order has to
 * be kept. The price is that a snapshot taken during an update can pair new ranges with old ports.
 */
#include "core/protection/LztPolicy.h"

namespace {

// Compares and stores under one lock, so no other writer can slip in between. Sets compare by
// content: receiving the same ranges in another order answers false, and so does an empty set on
// top of an empty one.
template <class List>
bool replaceWhenChanged(std::mutex& mutex, List& stored, List next)
{
    std::lock_guard lock(mutex);
    if (stored == next)
        return false;
    stored = std::move(next);
    return true;
}

} // namespace

void LztPolicy::setRanges(std::set<std::string> blackholes, std::set<std::string> tunnelRanges)
{
    std::lock_guard lock(m_lztRangesMutex);
    lanZeroTrustFirewallRanges = std::move(blackholes);
    m_tunnelRanges = std::move(tunnelRanges);
}

void LztPolicy::setPorts(PortMap inbound, PortMap outbound)
{
    std::lock_guard lock(m_portFiltersMutex);
    m_inboundPortFilters = std::move(inbound);
    m_outboundPortFilters = std::move(outbound);
}

LztPolicy::Snapshot LztPolicy::snapshot() const
{
    Snapshot copy;
    {
        std::lock_guard lock(m_lztRangesMutex);
        copy.blackholes.assign(lanZeroTrustFirewallRanges.begin(), lanZeroTrustFirewallRanges.end());
        copy.tunnelRanges.assign(m_tunnelRanges.begin(), m_tunnelRanges.end());
    }
    std::lock_guard lock(m_portFiltersMutex);
    copy.inbound = m_inboundPortFilters;
    copy.outbound = m_outboundPortFilters;
    return copy;
}

void LztPolicy::clear()
{
    {
        std::lock_guard lock(m_lztRangesMutex);
        lanZeroTrustFirewallRanges.clear();
        m_tunnelRanges.clear();
    }
    std::lock_guard lock(m_portFiltersMutex);
    m_inboundPortFilters.clear();
    m_outboundPortFilters.clear();
}

bool LztPolicy::replaceBlackholes(std::set<std::string> ranges)
{
    return replaceWhenChanged(m_lztRangesMutex, lanZeroTrustFirewallRanges, std::move(ranges));
}

bool LztPolicy::replaceTunnelRanges(std::set<std::string> ranges)
{
    return replaceWhenChanged(m_lztRangesMutex, m_tunnelRanges, std::move(ranges));
}

bool LztPolicy::replaceInbound(PortMap ports)
{
    return replaceWhenChanged(m_portFiltersMutex, m_inboundPortFilters, std::move(ports));
}

bool LztPolicy::replaceOutbound(PortMap ports)
{
    return replaceWhenChanged(m_portFiltersMutex, m_outboundPortFilters, std::move(ports));
}
