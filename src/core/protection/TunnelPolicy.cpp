#include "core/protection/TunnelPolicy.h"

void TunnelPolicy::setDeny(std::set<std::string> ranges)
{
    std::lock_guard lock(m_tunnelDenyMutex);
    m_tunnelDenyRanges = std::move(ranges);
}

void TunnelPolicy::setPermit(std::set<std::string> ranges)
{
    std::lock_guard lock(m_tunnelPermitMutex);
    m_tunnelPermitRanges = std::move(ranges);
}

void TunnelPolicy::setLanAdapterDeny(std::set<std::string> ranges)
{
    std::lock_guard lock(m_lanAdapterDenyMutex);
    m_lanAdapterDenyRanges = std::move(ranges);
}

TunnelPolicy::Snapshot TunnelPolicy::snapshot() const
{
    // Always this order, so that no writer holding one waits on another.
    std::lock_guard deny(m_tunnelDenyMutex);
    std::lock_guard permit(m_tunnelPermitMutex);
    std::lock_guard lanAdapterDeny(m_lanAdapterDenyMutex);
    return Snapshot{{m_tunnelDenyRanges.begin(), m_tunnelDenyRanges.end()},
                    {m_tunnelPermitRanges.begin(), m_tunnelPermitRanges.end()},
                    {m_lanAdapterDenyRanges.begin(), m_lanAdapterDenyRanges.end()}};
}
